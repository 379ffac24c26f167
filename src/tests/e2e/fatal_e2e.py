#!/usr/bin/python3
"""Whole-program tests of how the program ends: one fatal report per run that names the first
failure, recordings that stay whole after a camera failure, SIGKILL, SIGINT and SIGTERM, and a
browser that inherits nothing of the program.

Usage: fatal_e2e.py <build directory> <group>   (group: reports, ros_stop, recording, signals, browser)
The repeated cases (start-up failures after the frame thread exists; the ROS worker stopping
while tracking) run the program ORVALE_E2E_RUNS times each (default 20) and print one summary line
per case: "<case>: <runs> runs, <n> reports naming the cause, <m> duplicate reports (causes: ...)".
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import program_e2e
from program_e2e import read_fmf, wait_counted

rig = program_e2e.rig

# Runs of each repeated case (fewer for a quick look: ORVALE_E2E_RUNS).
RUNS = int(os.environ.get("ORVALE_E2E_RUNS", "20"))

# The first record of a fatal report: main's "Error: ...", the camera task's "grablineerr: ...",
# or a worker thread's logged "error: ..." (the log prefix is "<date> <time> <LEVEL> orvale
# <file>:<line>: ").
REPORT = re.compile(r"^(Error: |grablineerr: )|^\S+ \d+ [\d:.]+ \S+ orvale \S+:\d+: error: ")


# The ROS worker's own line when a failure stops it.
WORKER_FAILURE = re.compile(r"^\S+ \d+ [\d:.]+ \S+ image_tracker::ros \S+:\d+: ((?:get cam commands|set_image|"
                            r"error during periodic update|period image): .*)$", re.M)


# A start of the ROS link that ended because the coordinator did not answer a call in time, and
# how often a case that needs a running link starts the program before it gives up.
START_TIMED_OUT = re.compile(r"RosClientError: '[^'\n]*timed out")
START_TRIES = 3

# The ROS worker's note when the tracker's image channel closes.
TRACKER_GONE = "In RosInfo::run(), rx_to_ros channel disconnected. Did PointTracker quit?"


def fatal_reports(text):
    return [line for line in text.splitlines() if REPORT.search(line)]


def wait_for(proc, timeout):
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError(f"the program did not end within {timeout} s")


class Repeated(unittest.TestCase):
    """Cases that run the program many times against one ROS master and coordinator."""

    def setUp(self):
        self.rig = rig.Rig(program_e2e.BUILD, size="64x48", fps="50", start_orvale=False,
                           orvale_args=["--no-browser", "--ros-tracking-start-delay", "0"],
                           env={"ORVALE_LOG": "info"})
        self.rig.__enter__()

    def tearDown(self):
        self.rig.finish(program_e2e.test_failed(self))

    def check_runs(self, case, run_once, causes, names_cause=None):
        """Runs `run_once(k)` RUNS times; each returns (status, log text). Every run must end with
        status 1 and exactly one fatal report, which names the cause: one of the texts `causes`.
        `names_cause(report, text)`, when given, must hold as well."""
        naming = duplicates = 0
        seen = {}
        failures = []
        for k in range(RUNS):
            status, text = run_once(k)
            reports = fatal_reports(text)
            named = bool(reports) and any(c in reports[0] for c in causes)
            named = named and (names_cause is None or names_cause(reports[0], text))
            for c in causes:
                if reports and c in reports[0]:
                    seen[c] = seen.get(c, 0) + 1
            naming += named
            duplicates += max(0, len(reports) - 1)
            if status != 1 or len(reports) != 1 or not named:
                failures.append(f"run {k}: status {status}, reports {reports}\n" + "\n".join(text.splitlines()[-12:]))
        print(f"{case}: {RUNS} runs, {naming} reports naming the cause, {duplicates} duplicate reports "
              f"(causes: {json.dumps(seen)})", file=sys.stderr, flush=True)
        self.assertEqual(failures, [], "\n\n".join(failures[:3]))


class Reports(Repeated):
    def start_up_failure(self, case, cause, extra_args=(), env=None, addr=None):
        def run_once(k):
            name = f"{case}-{k}"
            proc = self.rig.spawn_orvale(name, extra_args, env=env, addr=addr(k) if addr else None)
            status = wait_for(proc, 60)
            return status, self.rig.log(name)
        self.check_runs(case, run_once, [cause])

    def test_http_address_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            self.start_up_failure("address in use", "Error: ", addr=lambda k: f"127.0.0.1:{port}")
            # The report names the address's failure, not a channel.
            text = self.rig.log("address in use-0")
            self.assertIn("Address already in use", text)
            self.assertNotIn("closed channel", text)

    def test_host_name_as_address(self):
        self.start_up_failure("host name as address", "Error: ",
                              addr=lambda k: f"localhost:{rig.free_port()}")
        text = self.rig.log("host name as address-0")
        self.assertIn("not a numeric socket address", text)
        self.assertNotIn("closed channel", text)

    def test_camera_values_that_cannot_be_read(self):
        # The features' ranges are read first among the camera values, after the frame thread
        # exists.
        self.start_up_failure("camera values", "Error: dc1394 error",
                              env={"ORVALE_SIM_FAIL": "dc1394_feature_get_boundaries"})
        text = self.rig.log("camera values-0")
        self.assertIn("frame_process_thread spawned", text)
        self.assertNotIn("got camera values", text)
        self.assertNotIn("closed channel", text)

    def test_frames_the_tracker_cannot_read(self):
        # Tracking starts at once and refuses the first 16-bit frame. The report names that
        # cause before the ROS side's note that the tracker has gone, which follows from it.
        cause = "error: frame is not one byte per pixel: MONO16(Big)"

        def run_once(k):
            name = f"mono16-{k}"
            proc = self.rig.spawn_orvale(name, env={"ORVALE_SIM_CODING": "MONO16"})
            return wait_for(proc, 60), self.rig.log(name)

        def cause_first(report, text):
            note = text.find(TRACKER_GONE)
            return report.endswith(" " + cause) and (note < 0 or text.find(report) < note)
        self.check_runs("frames the tracker cannot read", run_once, [cause], names_cause=cause_first)


class RosStop(Repeated):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.behaviour = os.path.join(self.tmp.name, "behaviour.json")
        self.set_behaviour({})
        self.rig = rig.Rig(program_e2e.BUILD, size="64x48", fps="50", start_orvale=False,
                           orvale_args=["--no-browser", "--ros-tracking-start-delay", "0"],
                           env={"ORVALE_LOG": "info"}, coordinator_args=["--behaviour", self.behaviour])
        self.rig.__enter__()

    def tearDown(self):
        super().tearDown()
        self.tmp.cleanup()

    def set_behaviour(self, behaviour):
        with open(self.behaviour + ".tmp", "w") as f:
            json.dump(behaviour, f)
        os.replace(self.behaviour + ".tmp", self.behaviour)

    def run_until_tracking(self, name):
        """Starts a program and returns it, with the name of its log, once the coordinator has had
        its first datagrams. A start that ends on a timed-out call to the coordinator (a machine
        too busy to answer in time, as in the sanitizer builds beside the whole suite) is tried
        again, up to START_TRIES times: the cases here begin once tracking runs."""
        for attempt in range(1, START_TRIES + 1):
            if self.rig.coordinator.poll() is not None:
                self.rig.restart_coordinator()
            before = len(self.rig.coordinator_records())
            run = name if attempt == 1 else f"{name}-start-{attempt}"
            proc = self.rig.spawn_orvale(run)

            def datagrams():
                return sum(1 for r in self.rig.coordinator_records()[before:] if r.get("event") == "datagram")
            end = time.time() + 60
            while datagrams() < 5 and proc.poll() is None and time.time() < end:
                time.sleep(0.05)
            if datagrams() >= 5:
                return proc, run
            text = self.rig.log(run)
            if proc.poll() is None or not START_TIMED_OUT.search(text) or attempt == START_TRIES:
                proc.kill()
                proc.wait()
                raise AssertionError(f"precondition not met: no tracking before the coordinator went (start "
                                     f"{attempt} of at most {START_TRIES}):\n" + text[-3000:])
            print(f"{run}: the start timed out on a call to the coordinator; starting again", file=sys.stderr,
                  flush=True)

    def test_ros_worker_failing_its_poll_while_tracking(self):
        # The coordinator stays but refuses the command poll: the ROS worker stops, and the frame
        # thread's next hand-off of an image to it fails. The report names the worker's failure,
        # the coordinator's own text, not the closed channel that follows from it.
        def run_once(k):
            name = f"poll-fails-{k}"
            self.set_behaviour({})
            proc, name = self.run_until_tracking(name)
            self.set_behaviour({"get_and_clear_commands": [{"fail": "no more commands"}]})
            status = wait_for(proc, 60)
            return status, self.rig.log(name)
        cause = "get cam commands: service cannot process request: no more commands"
        self.check_runs("ROS worker's poll failing while tracking", run_once, [f"error: RosClientError: '{cause}'"],
                        names_cause=lambda report, text: report.endswith(f" error: RosClientError: '{cause}'"))

    def test_ros_worker_stopping_while_tracking(self):
        # The coordinator goes while frames are tracked: the datagrams' destination refuses and
        # the ROS worker's poll fails. Whichever comes first is the cause that the frame thread
        # reports: the refused datagram, named with the coordinator's address that refused it, or
        # the stopped worker's failure, in the worker's own words, at the next hand-off.
        refused = "error: could not send the realtime datagram to the coordinator at "
        datagram_port = [None]

        def run_once(k):
            name = f"ros-stop-{k}"
            proc, name = self.run_until_tracking(name)
            datagram_port[0] = [r for r in self.rig.coordinator_records() if r.get("event") == "ready"][-1]["udp_port"]
            self.rig.kill("coordinator")
            status = wait_for(proc, 60)
            return status, self.rig.log(name)

        def names_cause(report, text):
            if report.endswith(f" {refused}127.0.0.1:{datagram_port[0]}"):
                lines = text.splitlines()
                after = lines[lines.index(report) + 1] if report in lines[:-1] else ""
                return after.endswith(" caused by: Connection refused (os error 111)")
            worker = WORKER_FAILURE.search(text)
            return worker is not None and report.endswith(f" error: RosClientError: '{worker.group(1)}'")
        self.check_runs("ROS worker stopped while tracking", run_once,
                        ["error: RosClientError: 'get cam commands: ", refused], names_cause=names_cause)


class Recording(program_e2e.ProgramTest):
    def recording_program(self, name, fps="100", env=None, extra_args=()):
        p = self.start(size="64x48", fps=fps, env=env, extra_args=list(extra_args))
        p.to_camera({"SetFormatStr": name})
        p.to_camera({"SetIsRecording": True})
        p.state_where(lambda s: s["recording_filename"] == name)
        return p

    def test_camera_failure_while_recording_finishes_the_file(self):
        trigger = os.path.join(self.dir, "fail-now")
        p = self.recording_program("cam.fmf", env={"ORVALE_SIM_FAIL": "dc1394_capture_dequeue",
                                                   "ORVALE_SIM_FAIL_WHILE": trigger})
        # Midway between two of the old half-second stores of the count.
        time.sleep(1.25)
        wait_counted(os.path.join(self.dir, "cam.fmf"), 50)
        open(trigger, "w").close()
        self.assertEqual(wait_for(p.proc, 30), 1)
        reports = fatal_reports(p.rig.log("orvale"))
        self.assertEqual(len(reports), 1, reports)
        self.assertTrue(reports[0].startswith("grablineerr: "), reports)
        fmt, w, h, count, frames = read_fmf(os.path.join(self.dir, "cam.fmf"))
        print(f"camera failure: {len(frames)} frames on disk, header count {count}", file=sys.stderr)
        self.assertGreater(len(frames), 50)
        self.assertEqual(count, len(frames))

    def test_sigkill_leaves_at_most_the_last_100_ms_outside_the_count(self):
        # A few kills at different moments, so that none falls by chance just after a store of
        # the count. The count is stored every 20 ms; frames outside it at a kill are those the
        # writer wrote since the last store. The recording goes to memory (see scratch_dir): a
        # disk that holds the writer back makes it write a backlog of older frames at once,
        # which would measure the disk, not how often the count is stored.
        for k, seconds in enumerate((1.3, 1.45, 1.6)):
            with self.subTest(kill_after=seconds):
                name = f"killed{k}.fmf"
                p = self.recording_program(name)
                time.sleep(seconds)
                wait_counted(os.path.join(self.dir, name), 50)
                p.rig.kill("orvale")
                # The kill may land inside a frame's write: that frame is torn, the counted
                # ones before it are whole.
                fmt, w, h, count, frames = read_fmf(os.path.join(self.dir, name), torn_tail=True)
                lag = frames[-1][0] - frames[count - 1][0]
                print(f"SIGKILL: {len(frames)} frames on disk, header count {count}, the last {lag:.3f} s after "
                      f"the last counted", file=sys.stderr)
                self.assertGreater(count, 50)
                self.assertLessEqual(count, len(frames))
                # Frames outside the count were taken at most 100 ms after the last counted one.
                self.assertLessEqual(lag, 0.1, "outside the count")


class Signals(program_e2e.ProgramTest):
    def test_sigint_and_sigterm_finish_the_recording_and_the_csv_file(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                name = f"{sig.name.lower()}.fmf"
                csv_dir = os.path.join(self.dir, sig.name)
                p = self.start(size="128x96", fps="100", extra_args=["--csv-save-dir", csv_dir])
                p.state_where(lambda s: s["is_tracking"], timeout=30)
                p.to_camera({"SetIsSavingTracking": True})
                p.to_camera({"SetFormatStr": name})
                p.to_camera({"SetIsRecording": True})
                p.state_where(lambda s: s["recording_filename"] == name and s["is_saving_tracking"])
                time.sleep(1.25)
                wait_counted(os.path.join(self.dir, name), 50)
                p.proc.send_signal(sig)
                self.assertEqual(wait_for(p.proc, 30), -sig)
                self.assertEqual(fatal_reports(p.rig.log("orvale")), [])
                fmt, w, h, count, frames = read_fmf(os.path.join(self.dir, name))
                print(f"{sig.name}: {len(frames)} frames on disk, header count {count}", file=sys.stderr)
                self.assertGreater(count, 50)
                self.assertEqual(count, len(frames))
                (csv,) = [n for n in os.listdir(csv_dir) if n.endswith(".csv")]
                with open(os.path.join(csv_dir, csv)) as f:
                    text = f.read()
                self.assertTrue(text.endswith("\n"))
                self.assertGreater(len(text.splitlines()), 20)

    def test_a_signal_ignored_at_start_stays_ignored(self):
        r = rig.Rig(program_e2e.BUILD, size="64x48", fps="50", start_orvale=False, orvale_args=["--no-browser"])
        with r:
            proc = r.spawn_orvale("ignored", preexec=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
            end = time.time() + 60
            while "listening at" not in r.log("ignored"):
                self.assertIsNone(proc.poll(), r.log("ignored")[-2000:])
                self.assertLess(time.time(), end)
                time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
            time.sleep(1.0)
            self.assertIsNone(proc.poll(), "a SIGINT ignored at start ended the program")
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(wait_for(proc, 30), -signal.SIGTERM)


class Browser(unittest.TestCase):
    def test_the_browser_inherits_only_the_standard_descriptors_and_default_signals(self):
        r = rig.Rig(program_e2e.BUILD, size="64x48", fps="50", start_orvale=False)
        with r:
            pid_file = os.path.join(r.dir, "browser.pid")
            script = os.path.join(r.dir, "browser.sh")
            with open(script, "w") as f:
                # exec keeps the pid: the test looks at the process the program started.
                f.write(f"#!/bin/sh\necho $$ > {pid_file}.tmp\nmv {pid_file}.tmp {pid_file}\nexec sleep 60\n")
            os.chmod(script, 0o755)
            proc = r.spawn_orvale("browser", ["--browser"], env={"BROWSER": script})
            try:
                end = time.time() + 60
                while not os.path.exists(pid_file):
                    self.assertIsNone(proc.poll(), r.log("browser")[-2000:])
                    self.assertLess(time.time(), end, "the browser was not started")
                    time.sleep(0.05)
                with open(pid_file) as f:
                    pid = int(f.read())
                # Until exec has happened the shell's own descriptors may show.
                end = time.time() + 10
                while os.readlink(f"/proc/{pid}/exe") != "/usr/bin/sleep" and time.time() < end:
                    time.sleep(0.02)
                # The kernel shows the new program a moment before it closes the shell's
                # close-on-exec descriptors: look again until only inherited ones are left.
                end = time.time() + 5
                while True:
                    targets = {}
                    for n in os.listdir(f"/proc/{pid}/fd"):
                        try:
                            targets[int(n)] = os.readlink(f"/proc/{pid}/fd/{n}")
                        except FileNotFoundError:
                            pass
                    fds = sorted(targets)
                    if fds == [0, 1, 2] or time.time() > end:
                        break
                    time.sleep(0.05)
                with open(f"/proc/{pid}/status") as f:
                    status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
                self.assertEqual(fds, [0, 1, 2], json.dumps(targets))
                # glibc's posix_spawn leaves its two internal signals (32 and 33, below SIGRTMIN)
                # ignored in every child it starts; every other signal is at its default.
                internal = (1 << 31) | (1 << 32)
                self.assertEqual(int(status["SigIgn"], 16) & ~internal, 0, "signals ignored: " + status["SigIgn"])
                self.assertEqual(int(status["SigBlk"], 16), 0, "signals blocked: " + status["SigBlk"])
            finally:
                if os.path.exists(pid_file):
                    with open(pid_file) as f:
                        try:
                            os.kill(int(f.read()), signal.SIGKILL)
                        except (ProcessLookupError, ValueError):
                            pass
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    group = sys.argv[2]
    program_e2e.BUILD = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(
        {"reports": Reports, "ros_stop": RosStop, "recording": Recording, "signals": Signals,
         "browser": Browser}[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
