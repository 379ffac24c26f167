// Pacing of the live view's frame acknowledgements.
//
// The program sends a page its next frame only after the page acknowledged the last
// one, so holding an acknowledgement back sets the page's frame rate. Acknowledgements
// go out at most once per period, counted from the previous acknowledgement: the frames
// then arrive one period apart, and the rate drawn is the rate chosen. An
// acknowledgement whose frame came later than one period after the previous one goes
// out at once. A held acknowledgement follows a change of rate at once: its time is
// counted anew from the previous acknowledgement with the new period.

/** The timers that the pacer uses; the page's own by default, a fake one in tests. */
export interface PacerClock {
  now(): number;
  set_timeout(fn: () => void, ms: number): unknown;
  clear_timeout(handle: unknown): void;
}

const window_clock: PacerClock = {
  now: () => Date.now(),
  set_timeout: (fn, ms) => setTimeout(fn, ms),
  clear_timeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Holds the live view's frame acknowledgements back so that frames come at the chosen rate;
 * `A` is what an acknowledgement carries.
 */
export class AckPacer<A> {
  /** Acknowledgements per second; above 10 means "as fast as frames come". */
  private rate_ = 10;
  /**
   * When the previous acknowledgement went out (for a held one, the time it was due),
   * in ms; none before the first.
   */
  private last_sent: number | null = null;
  private held: { ack: A; timer: unknown } | null = null;

  constructor(
    private readonly send: (ack: A) => void,
    private readonly clock: PacerClock = window_clock,
  ) {}

  /** Acknowledgements per second, as last set. */
  get rate(): number {
    return this.rate_;
  }

  /**
   * Sets the rate; an acknowledgement being held is rescheduled for the new rate
   * (sent at once when it is due by then).
   */
  set_rate(rate: number): void {
    this.rate_ = rate;
    if (this.held) {
      const { ack, timer } = this.held;
      this.clock.clear_timeout(timer);
      this.held = null;
      this.schedule(ack);
    }
  }

  /**
   * Sends `ack` now or holds it until it is due. The program sends a page no frame
   * while its acknowledgement is outstanding, so a new frame while one is held comes
   * on a new event stream: the held acknowledgement belongs to the old one and is
   * dropped.
   */
  acknowledge(ack: A): void {
    if (this.held) {
      this.clock.clear_timeout(this.held.timer);
      this.held = null;
    }
    this.schedule(ack);
  }

  /** Whether an acknowledgement is being held. */
  get holding(): boolean {
    return this.held !== null;
  }

  private schedule(ack: A): void {
    const now = this.clock.now();
    const due = this.rate_ > 10 || this.last_sent === null ? now : this.last_sent + 1000 / this.rate_;
    if (due <= now) {
      this.last_sent = now;
      this.send(ack);
      return;
    }
    const timer = this.clock.set_timeout(() => {
      this.held = null;
      // Counted from when it was due, not from when the timer ran, so that late timers
      // do not lower the rate.
      this.last_sent = due;
      this.send(ack);
    }, due - now);
    this.held = { ack, timer };
  }
}
