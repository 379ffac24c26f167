import { test } from "node:test";
import assert from "node:assert/strict";
import { AckPacer, type PacerClock } from "../../src/pacing";

/** A clock that moves only when told; its timers run `late` ms after they are due. */
class FakeClock implements PacerClock {
  t = 1_000_000;
  late = 0;
  private timers = new Map<number, { at: number; fn: () => void }>();
  private next_id = 1;
  now(): number {
    return this.t;
  }
  set_timeout(fn: () => void, ms: number): unknown {
    const id = this.next_id++;
    this.timers.set(id, { at: this.t + ms + this.late, fn });
    return id;
  }
  clear_timeout(handle: unknown): void {
    this.timers.delete(handle as number);
  }
  /** Runs the timers due until `to`, in order, each at its own time; then sets the time. */
  run_until(to: number): void {
    for (;;) {
      let first: [number, { at: number; fn: () => void }] | undefined;
      for (const e of this.timers) if (e[1].at <= to && (!first || e[1].at < first[1].at)) first = e;
      if (!first) break;
      this.timers.delete(first[0]);
      this.t = first[1].at;
      first[1].fn();
    }
    this.t = to;
  }
  run_for(ms: number): void {
    this.run_until(this.t + ms);
  }
  /** When the next timer runs, if any. */
  next_timer(): number | undefined {
    const ats = [...this.timers.values()].map((e) => e.at);
    return ats.length ? Math.min(...ats) : undefined;
  }
}

function pacer_with_clock(): { clock: FakeClock; pacer: AckPacer<number>; sent: [number, number][] } {
  const clock = new FakeClock();
  const sent: [number, number][] = [];
  const pacer = new AckPacer<number>((fno) => sent.push([fno, clock.now()]), clock);
  return { clock, pacer, sent };
}

/**
 * Frames drawn in `seconds` of a stream that sends the next frame a round trip after
 * each acknowledgement, as the program does; the round trips vary from 5 to 60 ms.
 */
function frames_drawn(slider_rate: number, seconds: number, late = 0): number {
  const { clock, pacer, sent } = pacer_with_clock();
  clock.late = late;
  pacer.set_rate(slider_rate);
  const end = clock.t + seconds * 1000;
  let drawn = 0;
  let seed = 7;
  while (clock.t < end) {
    drawn++;
    const before = sent.length;
    pacer.acknowledge(drawn);
    if (sent.length === before) {
      const at = clock.next_timer();
      if (at === undefined || at > end) break;
      clock.run_until(at);
    }
    seed = (seed * 1103515245 + 12345) % 2147483648;
    clock.run_for(5 + (seed % 56));
  }
  return drawn;
}

test("the rate drawn is the rate shown on the slider, whatever the round trip", () => {
  for (const [rate, seconds] of [
    [0.1, 200],
    [0.5, 60],
    [1, 60],
    [5, 60],
    [8, 60],
    [10, 60],
  ]) {
    const want = rate * seconds;
    const got = frames_drawn(rate, seconds);
    assert.ok(Math.abs(got - want) <= want * 0.1, `${rate} frames per second: ${got} frames in ${seconds} s, want ${want}`);
  }
});

test("timers that run late do not lower the rate", () => {
  const got = frames_drawn(5, 60, 15);
  assert.ok(Math.abs(got - 300) <= 30, `${got} frames in 60 s at 5 per second`);
});

test("the first acknowledgement goes at once, later ones one period after the one before", () => {
  const { clock, pacer, sent } = pacer_with_clock();
  const t0 = clock.t;
  pacer.acknowledge(1);
  assert.deepEqual(sent, [[1, t0]], "a fresh page acknowledges at once");
  clock.run_for(30);
  pacer.acknowledge(2);
  assert.ok(pacer.holding, "a frame drawn 30 ms after the last acknowledgement is held");
  clock.run_for(69);
  assert.equal(sent.length, 1, "still held after 69 ms");
  clock.run_for(1);
  assert.deepEqual(sent[1], [2, t0 + 100], "released 100 ms after the one before");
  clock.run_for(120);
  pacer.acknowledge(3);
  assert.deepEqual(sent[2], [3, t0 + 220], "a frame that came more than a period later goes at once");
});

test("at the maximum nothing is held", () => {
  const { clock, pacer, sent } = pacer_with_clock();
  pacer.set_rate(10.1);
  for (let fno = 1; fno <= 3; fno++) {
    pacer.acknowledge(fno);
    clock.run_for(1);
  }
  assert.deepEqual(
    sent.map(([f]) => f),
    [1, 2, 3],
  );
  // Back at a paced rate the period counts from the last acknowledgement.
  pacer.set_rate(5);
  pacer.acknowledge(4);
  assert.ok(pacer.holding);
  clock.run_for(198);
  assert.equal(sent.length, 3, "held");
  clock.run_for(1);
  assert.deepEqual(sent[3], [4, clock.t], "200 ms after the last one");
});

test("a change of rate takes effect on the acknowledgement being held", () => {
  const cases: { name: string; from: number; to: number; after: number; sent_at: number }[] = [
    { name: "0.1 per second to the maximum", from: 0.1, to: 10.1, after: 20, sent_at: 20 },
    { name: "0.1 per second to 5 once 200 ms have passed", from: 0.1, to: 5, after: 250, sent_at: 250 },
    { name: "0.1 per second to 5 before 200 ms have passed", from: 0.1, to: 5, after: 50, sent_at: 200 },
    { name: "10 per second to 0.1", from: 10, to: 0.1, after: 50, sent_at: 10_000 },
  ];
  for (const c of cases) {
    const { clock, pacer, sent } = pacer_with_clock();
    const t0 = clock.t;
    pacer.set_rate(c.from);
    pacer.acknowledge(1);
    clock.run_for(10);
    pacer.acknowledge(2);
    assert.ok(pacer.holding, c.name);
    clock.run_until(t0 + c.after);
    pacer.set_rate(c.to);
    clock.run_until(t0 + 20_000);
    assert.deepEqual(sent[1], [2, t0 + c.sent_at], c.name);
    assert.equal(sent.length, 2, c.name);
  }
});

test("a frame on a new event stream replaces the acknowledgement held for the old one", () => {
  const { clock, pacer, sent } = pacer_with_clock();
  pacer.set_rate(1);
  pacer.acknowledge(1);
  clock.run_for(10);
  pacer.acknowledge(2);
  clock.run_for(10);
  pacer.acknowledge(3);
  clock.run_for(5000);
  assert.deepEqual(
    sent.map(([f]) => f),
    [1, 3],
  );
});
