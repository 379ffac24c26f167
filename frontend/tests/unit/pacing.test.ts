import { test } from "node:test";
import assert from "node:assert/strict";
import { AckPacer } from "../../src/pacing";

test("at 10 per second a frame drawn 30 ms after the last waits 70 ms, one drawn 120 ms after goes at once", () => {
  const p = new AckPacer();
  p.rate = 10;
  assert.ok(p.delay_for(1_000_000) <= 0, "a fresh page counts the last frame at time 0");
  assert.equal(p.delay_for(1_000_030), 70);
  assert.equal(p.delay_for(1_000_150), -20);
});

test("the wait is measured from the previous frame's drawing, so frames come in pairs", () => {
  const p = new AckPacer();
  p.rate = 1;
  p.delay_for(10_000);
  assert.equal(p.delay_for(10_005), 995, "held");
  assert.equal(p.delay_for(11_010), -5, "drawn after its period: at once");
});

test("at the maximum nothing is held and the paced time is kept for later", () => {
  const p = new AckPacer();
  p.rate = 5;
  p.delay_for(50_000);
  p.rate = 10.1;
  assert.equal(p.delay_for(50_010), 0);
  assert.equal(p.delay_for(50_020), 0);
  p.rate = 5;
  assert.equal(p.delay_for(50_100), 100, "paced from the last frame drawn at a paced rate");
});
