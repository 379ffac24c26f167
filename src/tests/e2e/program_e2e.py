#!/usr/bin/python3
"""Whole-program tests on the simulated camera: camera commands posted as a page does, the state
events that follow, recordings read back from their bytes, and CSV saving.

Usage: program_e2e.py <build directory> <group>   (group: commands, recording, csv)
"""
import http.client
import json
import os
import queue
import re
import struct
import sys
import tempfile
import threading
import time
import unittest

BUILD = os.path.abspath(sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "orvale-rig"))
import rig  # noqa: E402
from sim_images import GUID, sim_pattern  # noqa: E402

# What the frame thread says as it closes a CSV file.
SAVING_STOPPED = "stopping data saving."


def sanitizer():
    """The sanitizer the build was made with ("address" or "thread"), or "" for a regular build."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("ORVALE_SANITIZE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


class Program:
    """One running orvale on the simulated camera, with its ROS master and coordinator (the rig),
    a page session and its event stream."""

    def __init__(self, workdir, coding="MONO8", size="64x48", fps="30", extra_args=(), env=None, events=True,
                 coordinator_args=(), own_node_name=True):
        self.workdir = workdir
        e = {"ORVALE_SIM_GUID": str(GUID), "ORVALE_LOG": "info", "DISABLE_VERSION_CHECK": "1", "HOME": workdir,
             "ORVALE_VERSION_CHECK_HOST": None}
        if env:
            e.update(env)
        self.rig = rig.Rig(BUILD, size=size, fps=fps, coding=coding, workdir=workdir,
                           orvale_args=["--no-browser", *extra_args], env=e, coordinator_args=coordinator_args,
                           own_node_names=own_node_name)
        self.rig.__enter__()
        try:
            self.proc = self.rig.orvale
            self.port = self.rig.port
            self.cookie = self._session()
            self.events = queue.Queue()
            self.last_state = None
            if events:
                self._events_thread = threading.Thread(target=self._read_events, daemon=True)
                self._events_thread.start()
                self.last_state = self.next_state(timeout=10)
        except BaseException:
            self.rig.__exit__(*sys.exc_info())
            raise

    @property
    def stdout_lines(self):
        """orvale's output lines so far (standard output and standard error together)."""
        return self.rig.log("orvale").splitlines()

    stderr_lines = stdout_lines

    def _session(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request("GET", "/")
        r = c.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie").split(";")[0]
        c.close()
        return cookie

    def _read_events(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request("GET", "/orvale-events", headers={"Accept": "text/event-stream", "Cookie": self.cookie})
        r = c.getresponse()
        for raw in iter(r.fp.readline, b""):
            line = raw.decode("utf-8").rstrip("\n")
            if line.startswith("data: "):
                value = json.loads(line[6:])
                if "frontdesk" in value:
                    self.events.put(value["frontdesk"])

    def next_state(self, timeout=5):
        self.last_state = self.events.get(timeout=timeout)
        return self.last_state

    def state_where(self, pred, timeout=10):
        """The first state event for which pred holds (the last seen one counts)."""
        if self.last_state is not None and pred(self.last_state):
            return self.last_state
        end = time.time() + timeout
        while True:
            left = end - time.time()
            if left <= 0:
                raise AssertionError("no state event matched; last: " + json.dumps(self.last_state))
            try:
                s = self.next_state(timeout=left)
            except queue.Empty:
                continue
            if pred(s):
                return s

    def post(self, name, args, source="127.0.0.1"):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(source, 0))
        body = json.dumps({"name": name, "args": args})
        c.request("POST", "/callback", body=body,
                  headers={"Cookie": self.cookie, "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        c.close()
        assert r.status == 200, r.status

    def to_camera(self, args, source="127.0.0.1"):
        self.post("to_camera", args, source)

    def save_tracking_until(self, csv_dir, enough, timeout=60):
        """Saves tracked points until the rows written so far to the CSV file in `csv_dir` satisfy
        `enough` ({frame number: [(x, y), ...]}), then waits until the frame thread has closed the
        file: the page shows saving off at once, and the frame thread says "stopping data saving."
        as it closes the file, after its last row. How many frames a span of time brings depends
        on the machine (beside busy CPUs the camera and the frame thread fall behind), so the span
        is the program's own rows, not a time; `timeout` is far above the second or two it takes."""
        stops = self.rig.log("orvale").count(SAVING_STOPPED)
        self.to_camera({"SetIsSavingTracking": True})
        self.state_where(lambda s: s["is_saving_tracking"])
        wait_saved_rows(csv_dir, enough, timeout)
        self.to_camera({"SetIsSavingTracking": False})
        self.state_where(lambda s: not s["is_saving_tracking"])
        end = time.time() + 30
        while self.rig.log("orvale").count(SAVING_STOPPED) <= stops:
            assert time.time() < end, "the CSV file was not closed: " + self.rig.log_tail("orvale")
            time.sleep(0.02)

    def log_has(self, text, timeout=5):
        end = time.time() + timeout
        while time.time() < end:
            if text in self.rig.log("orvale"):
                return True
            time.sleep(0.02)
        return False

    def alive(self):
        return self.proc.poll() is None

    def stop(self, failed=False):
        """Stops the rig; its logs stay, and are named, after a failed test."""
        self.rig.finish(failed)


CSV_ROW = re.compile(r"^(\d+\.\d{3}),(\d+),(\d+\.\d),(\d+\.\d)$")


def saved_rows(csv_dir):
    """The whole rows of the one CSV file in `csv_dir` so far, as {frame number: [(x, y), ...]};
    {} while there is no such file. The frame thread may be writing a row: a last line without
    its end is left for a later read."""
    names = [n for n in os.listdir(csv_dir) if n.endswith(".csv")] if os.path.isdir(csv_dir) else []
    if not names:
        return {}
    (name,) = names
    with open(os.path.join(csv_dir, name), "rb") as f:
        lines = rig.whole_lines(f)
    rows = {}
    for line in lines:
        m = CSV_ROW.match(line)
        if m:
            rows.setdefault(int(m.group(2)), []).append((float(m.group(3)), float(m.group(4))))
    return rows


def wait_saved_rows(csv_dir, enough, timeout=60):
    """Waits until the rows saved so far in `csv_dir` satisfy `enough`; returns them."""
    end = time.time() + timeout
    while True:
        rows = saved_rows(csv_dir)
        if enough(rows):
            return rows
        if time.time() >= end:
            raise AssertionError(f"{csv_dir}: rows of {len(rows)} frames saved after {timeout} s")
        time.sleep(0.02)


def read_fmf(path, torn_tail=False):
    """An FMF version-3 file from its byte layout: (format, width, height, header count, frames).
    A partial frame after the whole ones fails, unless `torn_tail`: a process killed by SIGKILL
    in the middle of writing a frame leaves the part the kernel had copied (the kill ends a write
    between two pages), and nothing is left that could cut it back."""
    with open(path, "rb") as f:
        data = f.read()
    version, n = struct.unpack_from("<II", data, 0)
    assert version == 3, version
    fmt = data[8:8 + n].decode("ascii")
    off = 8 + n
    bpp, height, width, chunk, count = struct.unpack_from("<IIIQQ", data, off)
    off += 28
    assert bpp == 8 and chunk == width * height + 8
    frames = []
    while off + chunk <= len(data):
        (ts,) = struct.unpack_from("<d", data, off)
        frames.append((ts, data[off + 8:off + chunk]))
        off += chunk
    assert torn_tail or off == len(data), "trailing partial chunk"
    return fmt, width, height, count, frames


def fmf_count(path):
    """The frame count in the header of an FMF version-3 file the program may still be writing:
    None until the header is whole (the count itself is stored in place, one byte of it changing
    while it is below 256)."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8:
                return None
            _, n = struct.unpack("<II", head)
            rest = f.read(n + 28)
    except FileNotFoundError:
        return None
    if len(rest) < n + 28:
        return None
    return struct.unpack_from("<Q", rest, n + 20)[0]


def wait_counted(path, more_than, timeout=60):
    """Waits until the header of the recording at `path` counts more than `more_than` frames. The
    writer keeps pace with the disk's write-back, so on a busy machine it can be a second or more
    behind the camera: what is on disk by a given time is not known, only what the header says."""
    end = time.time() + timeout
    while (fmf_count(path) or 0) <= more_than:
        if time.time() >= end:
            raise AssertionError(f"{path}: {fmf_count(path)} frames counted after {timeout} s, "
                                 f"where more than {more_than}")
        time.sleep(0.02)


def grows_within(path, timeout=30):
    """Whether a file grows within `timeout` seconds: a recording being written grows with its
    next frames (quiet, within a few hundredths of a second; a machine whose CPUs are all busy
    can hold the camera and the writer back for longer), while a finished one never grows."""
    size = os.path.getsize(path)
    end = time.time() + timeout
    while time.time() < end:
        if os.path.getsize(path) > size:
            return True
        time.sleep(0.02)
    return False


def holds_open(pid, path):
    """Whether process `pid` has `path` open (a process that has ended holds nothing)."""
    target = os.path.realpath(path)
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                return True
        except OSError:
            pass
    return False


def wait_finished(p, path, timeout=30):
    """Waits until program `p` has closed a stopped recording's file: the page shows the
    recording off at once, while the frames queued before the stop still go into the file,
    which the recording thread then closes after storing its final count."""
    end = time.time() + timeout
    while holds_open(p.proc.pid, path):
        if time.time() >= end:
            raise AssertionError(f"{path} was not closed within {timeout} s")
        time.sleep(0.05)


def test_failed(case):
    """Whether the running test of `case` (a unittest.TestCase) has failed or erred so far, one
    of its subtests included: read in tearDown and cleanups from the failures and errors that
    unittest has recorded, which it offers no public way to ask. When no record can be found the
    test counts as failed, so that its logs stay."""
    result = getattr(getattr(case, "_outcome", None), "result", None)
    if result is None:
        return True
    return any(test is case or getattr(test, "test_case", None) is case
               for test, _ in list(result.failures) + list(result.errors))


def scratch_dir():
    """A temporary directory in memory (/dev/shm) where there is one. The program's working
    directory, where the tests' recordings go: a disk that other processes keep busy holds the
    recording's writer back for seconds (1.8 s seen at 320x240 and 50 frames/s beside a writer of
    2 GB files, each synced), and one 2 s behind ends the recording by design. These tests are about
    what the program writes, not about the disk's pace."""
    return tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.tmp = scratch_dir()
        self.dir = self.tmp.name
        self.programs = []

    def tearDown(self):
        failed = test_failed(self)
        for p in self.programs:
            p.stop(failed)
        self.tmp.cleanup()

    def start(self, **kw):
        p = Program(self.dir, **kw)
        self.programs.append(p)
        return p


class Commands(ProgramTest):
    def test_every_variant_reaches_the_state(self):
        p = self.start()
        s0 = p.last_state
        self.assertFalse(s0["is_recording"])
        self.assertIsNone(s0["recording_filename"])
        cases = [
            ({"SetGain": 12.0}, lambda s: s["gain"]["current"] == 12.0),
            ({"SetExposureTime": 333}, lambda s: s["exposure_time"]["current"] == 333.0),
            ({"SetGainAuto": "Continuous"}, lambda s: s["gain_auto"] == "Continuous"),
            ({"SetExposureAuto": {"Continuous": None}}, lambda s: s["exposure_auto"] == "Continuous"),
            ({"SetExposureAuto": "Off"}, lambda s: s["exposure_auto"] == "Off"),
            ({"CamArgSetIsTracking": False}, lambda s: s["is_tracking"] is False),
            ({"SetIsSavingTracking": True}, lambda s: s["is_saving_tracking"] is True),
            ({"SetIsSavingTracking": False}, lambda s: s["is_saving_tracking"] is False),
            ({"SetFormatStr": "take%Y.fmf"}, lambda s: s["format_str"] == "take%Y.fmf"),
            ({"SetRecordingFps": "Fps5"}, lambda s: s["recording_framerate"] == "Fps5"),
            ({"CamArgSetExpConfig": ""},
             lambda s: s["last_set_exp_config"]["error_message"] == "EOF while parsing a value"),
            ({"CamArgSetExpConfig": s0["actual_exp_config_yaml"].replace("max_num_points: 5", "max_num_points: 7")},
             lambda s: "max_num_points: 7" in s["actual_exp_config_yaml"]
             and s["last_set_exp_config"]["error_message"] is None),
            ({"SetIsRecording": True}, lambda s: s["is_recording"] and s["recording_filename"]),
            ({"SetIsRecording": False}, lambda s: not s["is_recording"] and s["recording_filename"] is None),
            ("DoQuit", lambda s: s["do_quit"] is True),
        ]
        for args, pred in cases:
            with self.subTest(args=args):
                p.to_camera(args)
                p.state_where(pred)
        self.assertTrue(p.alive(), "DoQuit leaves the program running")
        self.assertTrue(p.log_has("in cb: SetGain(12)"))
        self.assertTrue(p.log_has("handling camera command SetGainAuto(Continuous)"))

        # Camera settings that the IIDC back-end cannot change give their error record.
        for args, record in [({"SetTriggerMode": "On"}, "setting trigger_mode: "),
                             ({"SetTriggerSelector": "FrameStart"}, "setting trigger_selector: "),
                             ({"SetGain": "12"}, 'could not cast json value to CamArg: Error("invalid type: '
                                                 'string \\"12\\", expected f64", line: 0, column: 0)')]:
            with self.subTest(args=args):
                p.to_camera(args)
                self.assertTrue(p.log_has(record), record)
        self.assertEqual(p.last_state["trigger_mode"], "Off")

    def test_every_refusal_text(self):
        p = self.start()
        refusals = [
            (None, "invalid type: null, expected string or map"),
            ({}, "invalid value: map, expected map with a single key"),
            ({"setgain": 1}, "unknown variant `setgain`, expected one of `SetExposureTime`"),
            ({"DoQuit": 1}, "invalid type: integer `1`, expected unit"),
            ("SetGain", "invalid type: unit variant, expected newtype variant"),
            ({"SetIsRecording": 1}, "invalid type: integer `1`, expected a boolean"),
            ({"SetFormatStr": [1]}, "invalid type: sequence, expected a string"),
            ({"SetTriggerMode": "on"}, "unknown variant `on`, expected `Off` or `On`"),
            ({"SetRecordingFps": {"Fps5": 0}}, "invalid type: integer `0`, expected unit"),
        ]
        # The program logs only the first few refusals from one address in an interval: each
        # refusal comes from a loopback address of its own, so that each is logged.
        for i, (args, text) in enumerate(refusals):
            with self.subTest(args=args):
                p.to_camera(args, source="127.0.0.%d" % (20 + i))
                self.assertTrue(p.log_has("could not cast json value to CamArg: Error(\"" + text), text)
        self.assertTrue(p.alive())


class Recording(ProgramTest):
    def test_recorded_frames_read_back_equal_to_the_camera(self):
        p = self.start(size="32x24", fps="50")
        p.to_camera({"SetFormatStr": "rec%Y%m%d_%H%M%S.fmf"})
        p.state_where(lambda s: s["format_str"] == "rec%Y%m%d_%H%M%S.fmf")
        p.to_camera({"SetIsRecording": True})
        s = p.state_where(lambda s: s["recording_filename"] is not None)
        name = s["recording_filename"]
        # More than 20 frames, counted by the program itself: a span of time would hold fewer of
        # the camera's frames on a machine that holds the camera or the writer back.
        wait_counted(os.path.join(self.dir, name), 20)
        p.to_camera({"SetIsRecording": False})
        p.state_where(lambda s: s["recording_filename"] is None and not s["is_recording"])
        wait_finished(p, os.path.join(self.dir, name))
        fmt, w, h, count, frames = read_fmf(os.path.join(self.dir, name))
        self.assertEqual((fmt, w, h), ("MONO8", 32, 24))
        self.assertEqual(count, len(frames))
        self.assertGreater(count, 20)
        stamps = [t for t, _ in frames]
        self.assertEqual(stamps, sorted(stamps))
        self.assertEqual(len(set(stamps)), len(stamps))
        # Each recorded image is one the camera made, in order and without a gap.
        first = next(k for k in range(0, 2000) if sim_pattern(k, w, h) == frames[0][1])
        for i, (_, image) in enumerate(frames):
            self.assertEqual(image, sim_pattern(first + i, w, h), f"frame {i}")

    def test_two_starts_in_one_second_give_two_files(self):
        p = self.start()
        p.to_camera({"SetFormatStr": "same.fmf"})
        names = []
        for _ in range(2):
            p.to_camera({"SetIsRecording": True})
            names.append(p.state_where(lambda s: s["recording_filename"] is not None)["recording_filename"])
            p.to_camera({"SetIsRecording": False})
            p.state_where(lambda s: s["recording_filename"] is None)
        self.assertEqual(names, ["same.fmf", "same_1.fmf"])
        for n in names:
            wait_finished(p, os.path.join(self.dir, n))
            fmt, _, _, count, frames = read_fmf(os.path.join(self.dir, n))
            self.assertEqual(count, len(frames))

    def test_back_to_back_switch_commands_end_as_the_last_one_says(self):
        # Frames at a rate that keeps the recording thread busy with one command's file when
        # the next commands arrive. The files go to memory: this is about the switch, not about
        # the disk's speed, so the writer must never fall the queue's 2 s behind, which ends the
        # recording. 1280x1024 at 200 frames/s (262 MB/s) did, beside the suite and other builds
        # (the simulated camera made 130 of its 200 frames/s there); 640x480 at 100 frames/s is
        # an eighth of that. The thread-sanitizer build's frame thread keeps about 40 of
        # 640x480's 100 frames/s, and a trial there took 20 s: it runs smaller frames at a lower
        # rate.
        size, fps = ("320x240", "50") if sanitizer() == "thread" else ("640x480", "100")
        shm = scratch_dir()
        self.addCleanup(shm.cleanup)
        p = self.start(size=size, fps=fps)
        p.to_camera({"SetFormatStr": os.path.join(shm.name, "s.fmf")})
        p.state_where(lambda s: s["format_str"].endswith("/s.fmf"))
        handled = 0

        def fmf_files():
            return {os.path.join(shm.name, n) for n in os.listdir(shm.name)}

        def commands(values):
            nonlocal handled
            for v in values:
                p.to_camera({"SetIsRecording": v})
            handled += len(values)
            end = time.time() + 10
            while time.time() < end and p.rig.log("orvale").count("handling camera command SetIsRecording(") < handled:
                time.sleep(0.01)

        def settled(pred, timeout=30):
            """The last state event half a second after pred(state, files) first holds (the
            measured frame rate keeps sending events meanwhile)."""
            end = time.time() + timeout
            while time.time() < end and not pred(p.last_state, fmf_files()):
                try:
                    p.next_state(timeout=0.1)
                except queue.Empty:
                    pass
            end = time.time() + 0.5
            while time.time() < end:
                try:
                    p.next_state(timeout=0.1)
                except queue.Empty:
                    pass
            return p.last_state

        for start_on, values, new_files in [(False, [True, False, True], 2), (True, [False, True, False], 1)]:
            for trial in range(20):
                with self.subTest(commands=values, trial=trial):
                    if start_on:
                        commands([True])
                        first = p.state_where(lambda s: s["recording_filename"] is not None)["recording_filename"]
                    before = fmf_files()
                    commands(values)
                    on = values[-1]

                    def done(s, files):
                        return (s["is_recording"] == on and (s["recording_filename"] is not None) == on
                                and len(files - before) == new_files)
                    s = settled(done)
                    files = fmf_files()
                    made = sorted(files - before, key=os.path.getmtime)
                    self.assertEqual(s["is_recording"], on, "\n".join(p.stderr_lines[-12:]))
                    self.assertEqual(len(made), new_files, made)
                    if on:
                        self.assertEqual(s["recording_filename"], made[-1])
                        # The named file is the one that grows; every other one is finished.
                        self.assertTrue(grows_within(made[-1]), made[-1])
                        finished = sorted(files - {made[-1]})
                    else:
                        self.assertIsNone(s["recording_filename"])
                        finished = sorted(files)
                    if start_on:
                        self.assertIn(first, finished)
                    for f in finished:
                        wait_finished(p, f)
                    if on:
                        commands([False])
                        p.state_where(lambda s: not s["is_recording"] and s["recording_filename"] is None)
                        wait_finished(p, made[-1])
                    for f in fmf_files():
                        os.unlink(f)
        self.assertNotIn("stopped:", p.rig.log("orvale"))

    def test_failed_starts_leave_the_program_running(self):
        ro = "/sys" if os.geteuid() == 0 else os.path.join(self.dir, "ro")
        if ro != "/sys":
            os.mkdir(ro, 0o555)
        p = self.start()
        p.to_camera({"SetFormatStr": ro + "/ro.fmf"})
        p.to_camera({"SetIsRecording": True})
        # The switch may show on for a moment; the record and the final state tell.
        self.assertTrue(p.log_has('could not start recording to "' + ro + '/ro.fmf": fmf::FMFError: failed to create'),
                        "\n".join(p.stderr_lines[-15:]))
        p.state_where(lambda s: not s["is_recording"] and s["recording_filename"] is None)
        p.to_camera({"SetGain": 3})
        p.state_where(lambda s: s["gain"]["current"] == 3.0)
        self.assertTrue(p.alive())

    def test_a_mono16_camera_is_refused_and_the_program_goes_on(self):
        # No page watches: the live view cannot encode 16-bit frames, and tracking (off here)
        # takes 8-bit frames only; the recording refusal is what this case shows.
        p = self.start(coding="MONO16", events=False, extra_args=["--ros-tracking-start-delay", "3600"])
        p.to_camera({"SetFormatStr": "m16.fmf"})
        p.to_camera({"SetIsRecording": True})
        self.assertTrue(p.log_has('could not start recording to "m16.fmf": fmf::FMFError: not yet implemented'),
                        "\n".join(p.stderr_lines[-15:]))
        p.to_camera({"SetIsRecording": True})  # off again after the refusal, so this starts anew
        p.to_camera({"SetGain": 3})
        self.assertTrue(p.log_has("handling camera command SetGain(3)"))
        end = time.time() + 5
        while time.time() < end and sum("could not start recording" in l for l in p.stderr_lines) < 2:
            time.sleep(0.02)
        self.assertEqual(sum("could not start recording" in l for l in p.stderr_lines), 2)
        time.sleep(0.3)
        self.assertTrue(p.alive(), "\n".join(p.stderr_lines[-15:]))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "m16.fmf")))


class Csv(ProgramTest):
    def test_points_are_saved_beside_a_snapshot(self):
        csv_dir = os.path.join(self.dir, "csv", "deeper")
        p = self.start(size="128x96", fps="50", extra_args=["--csv-save-dir", csv_dir])
        p.state_where(lambda s: s["is_tracking"])
        p.save_tracking_until(csv_dir, lambda rows: sum(map(len, rows.values())) > 10)
        names = sorted(os.listdir(csv_dir))
        self.assertEqual(len(names), 2, names)
        jpg, csv = names[1], names[0]
        self.assertTrue(csv.endswith(".csv") and jpg.endswith(".jpg"))
        self.assertEqual(csv[:-4], jpg[:-4])
        with open(os.path.join(csv_dir, jpg), "rb") as f:
            data = f.read()
        self.assertEqual(data[:2], b"\xff\xd8")
        self.assertEqual(data[-2:], b"\xff\xd9")
        with open(os.path.join(csv_dir, csv)) as f:
            lines = f.read().split("\n")
        self.assertRegex(lines[0], r"^# CSV file saved by orvale \([0-9a-f]{40}\)\.$")
        self.assertEqual(lines[1], "# -- start of yaml config --")
        self.assertEqual(lines[2], "# ---")
        end = lines.index("# -- end of yaml config --")
        self.assertEqual(lines[end - 1], "# valid_region: Everything")
        self.assertEqual(lines[end + 1], "timestamp,frame,x_px,y_px")
        rows = [l for l in lines[end + 2:] if l]
        self.assertEqual(lines[-1], "")
        self.assertGreater(len(rows), 10)
        for r in rows:
            self.assertRegex(r, r"^\d+\.\d{3},\d+,\d+\.\d,\d+\.\d$")
            ts, fno, x, y = r.split(",")
            self.assertLess(float(x), 128)
            self.assertLess(float(y), 96)
        self.assertIn("stopping data saving.", p.stdout_lines)
        self.assertTrue(any(l == "saving data to " + os.path.join(csv_dir, csv) + "." for l in p.stdout_lines))

    def test_a_read_only_directory_switches_saving_off(self):
        csv_dir = "/sys/orvale-csv" if os.geteuid() == 0 else os.path.join(self.dir, "ro", "csv")
        if os.geteuid() != 0:
            os.mkdir(os.path.join(self.dir, "ro"), 0o555)
        p = self.start(extra_args=["--csv-save-dir", csv_dir])
        p.state_where(lambda s: s["is_tracking"])
        p.to_camera({"SetIsSavingTracking": True})
        p.state_where(lambda s: s["is_saving_tracking"])
        p.state_where(lambda s: not s["is_saving_tracking"])
        self.assertTrue(p.log_has("CSV saving stopped: could not create directory"))
        time.sleep(0.3)
        self.assertTrue(p.alive())


class HeaderCount(unittest.TestCase):
    def test_a_header_cut_anywhere_names_no_count_and_a_whole_one_its_count(self):
        header = struct.pack("<II", 3, 5) + b"MONO8" + struct.pack("<IIIQQ", 8, 48, 64, 64 * 48 + 8, 51)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "cut.fmf")
            self.assertIsNone(fmf_count(path))
            for cut in range(len(header) + 1):
                with open(path, "wb") as f:
                    f.write(header[:cut] + (b"\0" * 4 if cut == len(header) else b""))
                with self.subTest(cut=cut):
                    self.assertEqual(fmf_count(path), 51 if cut == len(header) else None)

    def test_a_frame_torn_by_a_kill_fails_the_read_unless_a_torn_tail_is_allowed(self):
        chunk = 64 * 48 + 8
        header = struct.pack("<II", 3, 5) + b"MONO8" + struct.pack("<IIIQQ", 8, 48, 64, chunk, 2)
        frames = [struct.pack("<d", 1.0 + i) + bytes([i]) * (chunk - 8) for i in range(3)]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "killed.fmf")
            with open(path, "wb") as f:
                # The third frame's write ended by the kill at the file's second page boundary.
                f.write((header + b"".join(frames))[:8192])
            with self.assertRaisesRegex(AssertionError, "trailing partial chunk"):
                read_fmf(path)
            fmt, w, h, count, read = read_fmf(path, torn_tail=True)
            self.assertEqual((fmt, w, h, count), ("MONO8", 64, 48, 2))
            self.assertEqual(read, [(1.0 + i, bytes([i]) * (chunk - 8)) for i in range(2)])


if __name__ == "__main__":
    group = sys.argv[2]
    classes = {"commands": [Commands], "recording": [Recording, HeaderCount], "csv": [Csv]}[group]
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in classes)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
