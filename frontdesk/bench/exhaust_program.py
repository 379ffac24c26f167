"""Runs the exhaustion section of bench_frontdesk_hostile against the program itself: starts
orvale on the simulated camera with its ROS peers through the test rig, and hands the bench the
program's process id and port.

    /usr/bin/python3 exhaust_program.py BUILD_DIR BENCH_EXECUTABLE [OPTION...]

The options go on to the bench ("--only=...", "--short"); "--frames-only" skips the run without
frames, "--no-frames" the run with them.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing", "orvale-rig"))

import rig  # noqa: E402


def main():
    build_dir, bench = sys.argv[1], sys.argv[2]
    options = [o for o in sys.argv[3:] if o not in ("--frames-only", "--no-frames")]
    code = 0
    if "--frames-only" not in sys.argv[3:]:
        # The program serves only after a first frame; one frame every 5 s afterwards leaves the
        # acknowledgements waiting for seconds, as a paused camera would.
        with rig.Rig(build_dir, size="640x480", fps=0.2) as r:
            code |= subprocess.run(
                [bench, "exhaustion-at", str(r.orvale.pid), str(r.port), "program"] + options
            ).returncode
    if "--no-frames" not in sys.argv[3:]:
        # The live-view clients that acknowledge every frame need frames coming.
        with rig.Rig(build_dir, size="640x480", fps=10) as r:
            code |= subprocess.run(
                [bench, "frames-at", str(r.orvale.pid), str(r.port), "program"] + options
            ).returncode
    return code


if __name__ == "__main__":
    sys.exit(main())
