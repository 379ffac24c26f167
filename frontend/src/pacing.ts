// Pacing of the live view's frame acknowledgements.
//
// The program sends a page its next frame only after the page acknowledged the last
// one, so holding an acknowledgement back sets the page's frame rate. The wait is
// measured from the previous paced frame's drawing, so an acknowledgement whose frame
// came late goes out at once and frames arrive in pairs when the round trip is short.

export class AckPacer {
  /// Acknowledgements per second; above 10 means "as fast as frames come".
  rate = 10;
  // Time in ms of the last frame drawn while the rate was paced; none counts as 0.
  private last_paced: number | null = null;

  /// Milliseconds to hold the acknowledgement of a frame drawn at `now`; 0 or less
  /// means at once.
  delay_for(now: number): number {
    if (this.rate > 10) return 0;
    const wait = (this.last_paced ?? 0) + 1000 / this.rate - now;
    this.last_paced = now;
    return wait;
  }
}
