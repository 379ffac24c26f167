#!/usr/bin/python3
"""The demo as a user meets it: the rig (testing/orvale-rig/rig.py, behind scripts/demo) with its
own defaults, its start-up when a port is taken or orvale opens a browser, what it shows in its
terminal (a Ctrl-C during start-up included), and what it leaves behind.

Usage: demo_e2e.py <build directory> <group>   (group: scene, start, terminal)
"""
import binascii
import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import program_e2e
from ros_e2e import decode_datagram
from sim_images import spot_centres

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
RIG = os.path.join(ROOT, "testing", "orvale-rig", "rig.py")
sys.path.insert(0, os.path.dirname(RIG))
import rig  # noqa: E402


def interrupt_demo(p):
    """Ctrl-C to the demo; killed when it has not ended 30 s later."""
    p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def build():
    return program_e2e.BUILD


def wait_until(what, fn, timeout=60, interval=0.1):
    end = time.time() + timeout
    while time.time() < end:
        value = fn()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError("timed out waiting for " + what)


class Lines:
    """The lines a child process writes to one of its pipes, gathered on a thread. Only a line that
    has its newline is a line: text the pipe ends with after the last newline (a process that died
    in the middle of a line) is kept apart, as `cut`, for failure messages."""

    def __init__(self, pipe):
        self.lines = []
        self.cut = ""
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b""):
            text = raw.decode("utf-8", "replace")
            with self.lock:
                if text.endswith("\n"):
                    self.lines.append(text[:-1])
                else:
                    self.cut = text

    def snapshot(self):
        """The whole lines so far, each without its newline."""
        with self.lock:
            return list(self.lines)

    def wait_for(self, pattern, timeout=60):
        """The match of the first whole line that matches; AssertionError, with the last lines
        and any cut text, when none does within `timeout`."""
        rx = re.compile(pattern)
        try:
            return wait_until(f"a line matching {pattern!r}",
                              lambda: next((m for m in map(rx.search, self.snapshot()) if m), None), timeout)
        except AssertionError as e:
            with self.lock:
                last, cut = self.lines[-10:], self.cut
            raise AssertionError(f"{e}; got {last}" + (f", then {cut!r} without its newline" if cut else "")) from None


class LinesOfAPipe(unittest.TestCase):
    """Lines over a real pipe that the test writes and then closes, as a process that ends does."""

    def read(self, data):
        r, w = os.pipe()
        with os.fdopen(r, "rb") as reader:
            lines = Lines(reader)
            with os.fdopen(w, "wb") as writer:
                writer.write(data)
            lines.thread.join(timeout=10)
            self.assertFalse(lines.thread.is_alive())
        return lines

    def test_only_text_with_its_newline_is_a_line(self):
        cases = [
            (b"one\ntwo\n", ["one", "two"], ""),
            (b"one\ntwo", ["one"], "two"),
            (b"two", [], "two"),
            (b"\n", [""], ""),
            (b"", [], ""),
        ]
        for data, whole, cut in cases:
            with self.subTest(data=data):
                lines = self.read(data)
                self.assertEqual(lines.snapshot(), whole)
                self.assertEqual(lines.cut, cut)

    def test_a_cut_last_line_is_not_waited_for_and_is_named_when_the_wait_fails(self):
        lines = self.read(b"rig: starting\nrig: open http://127.0.0.1:8080/ in a browser")
        with self.assertRaises(AssertionError) as failed:
            lines.wait_for(r"open (\S+) in a browser", timeout=0.3)
        self.assertEqual(str(failed.exception),
                         "timed out waiting for a line matching 'open (\\\\S+) in a browser'; got ['rig: starting'], "
                         "then 'rig: open http://127.0.0.1:8080/ in a browser' without its newline")


def fit_offset(points, frame, first_offset):
    """The smallest offset, at or after first_offset, from the program's frame number to the
    simulated camera's that puts every point within 1 px of a spot; None if there is none. (The
    offset is 0 unless the camera dropped frames on the way, which makes it grow.)"""
    width, height = 1280, 1024
    for offset in range(first_offset, first_offset + 400):
        centres = spot_centres(frame + offset, width, height)
        if all(min(math.hypot(p["x"] - cx, p["y"] - cy) for cx, cy, _ in centres) <= 1.0 for p in points):
            return offset
    return None


def leave_or_name(folders, passed):
    """Removes the rig folders a passing test made; a failing test keeps them and names them."""
    for folder in sorted(folders):
        if passed:
            shutil.rmtree(folder, ignore_errors=True)
        else:
            print(f"rig: logs kept in {folder}", file=sys.stderr)


class Scene(unittest.TestCase):
    def test_the_demo_with_its_defaults_tracks_each_spot_as_one_point(self):
        # The rig's own command line with no options but --json and the frame rate: the demo's
        # image size and coding, and orvale's default tracking settings.
        command = [sys.executable, RIG, "--build", build(), "--json"]
        # The scene assumes that every camera frame is tracked: when the camera drops frames while
        # the background is gathered, the background holds each spot over much of its path, and a
        # spot found over that trace later is off centre. Beside one busy loop per CPU the regular
        # build does not track 1280x1024 frames at the demo's 100 frames/s (269 frames dropped
        # before the 86th; 74 at 25 frames/s), nor does a sanitizer build on a quiet machine, so
        # the camera runs at 10 frames/s here; the frame thread's rate is the benchmark's. The
        # spots move with the frame number, not with time, so the images are the same at any rate.
        command += ["--fps", "10"]
        p = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = Lines(p.stdout)
        err = Lines(p.stderr)
        described = None
        try:
            line = wait_until("the rig's description", lambda: next(iter(out.snapshot()), None), timeout=150)
            described = json.loads(line)
            self.assertIn("url", described, line)
            record = described["coordinator_record"]

            def grams():
                found = [decode_datagram(binascii.unhexlify(rec["hex"])) for rec in rig.json_records(record)
                         if rec.get("event") == "datagram"]
                return found if len(found) >= 100 else None

            # The first 100 datagrams are the first 100 frames tracked on the background gathered
            # at the start; the next frame refreshes the background.
            first = wait_until("100 datagrams", grams, timeout=120, interval=0.5)[:100]
        finally:
            p.stdin.close()
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            if described:
                folder = os.path.dirname(described["coordinator_record"])
                self.addCleanup(lambda: leave_or_name([folder], not program_e2e.test_failed(self)))

        offset = 0
        for _, _, frame, points in first:
            self.assertEqual(len(points), 5, f"frame {frame}: {len(points)} points {points}\n" + "\n".join(
                err.snapshot()[-10:]))
            fitted = fit_offset(points, frame, offset)
            self.assertIsNotNone(fitted, f"frame {frame}: points {[(p['x'], p['y']) for p in points]} are not all "
                                 f"within 1 px of the spots of any camera image ({offset} camera frames dropped before "
                                 f"the previous one)")
            offset = fitted
            centres = spot_centres(frame + offset, 1280, 1024)
            nearest = sorted(min(range(5), key=lambda i: math.hypot(pt["x"] - centres[i][0], pt["y"] - centres[i][1]))
                             for pt in points)
            self.assertEqual(nearest, [0, 1, 2, 3, 4], f"frame {frame}: every spot, bright and dark, once")


# The start limit of the tests that bound a rig's start: twice the longest start seen beside the
# suite on a busy machine, so that only a wait for the limit itself goes past the bound.
BUSY_START_LIMIT = 110


class Start(unittest.TestCase):
    def setUp(self):
        self.notes = []

    def start_rig(self, **kw):
        kw.setdefault("size", "64x48")
        kw.setdefault("fps", 30)
        # No case here hangs on how soon a step ends: each start-up step may take as long as on
        # the busiest machine seen (a whole start took 45 s beside the suite).
        kw.setdefault("start_timeout", BUSY_START_LIMIT)
        r = rig.Rig(build(), progress=self.notes.append, **kw)
        r.__enter__()
        self.addCleanup(lambda: r.finish(program_e2e.test_failed(self)))
        return r

    def test_a_program_that_opens_a_browser_is_waited_for_by_that_line(self):
        # BROWSER names the command orvale runs on the page's address; `true` opens nothing.
        # A rig that waited for the other page line would give up only at its start limit: the
        # bound stays below that limit and far above a start on a busy machine (45 s seen).
        began = time.monotonic()
        r = self.start_rig(orvale_args=["--browser"], env={"BROWSER": "true"}, start_timeout=BUSY_START_LIMIT)
        self.assertLess(time.monotonic() - began, BUSY_START_LIMIT - 20)
        self.assertIn(f"Opening browser at {r.url}", r.log("orvale"))
        c = http.client.HTTPConnection("127.0.0.1", r.port, timeout=10)
        c.request("GET", "/")
        self.assertEqual(c.getresponse().status, 200)
        c.close()

    def test_a_master_port_taken_before_rosmaster_binds_it_is_given_up_for_another(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        taken_port = taken.getsockname()[1]
        real = rig.free_port
        ports = iter([taken_port])
        rig.free_port = lambda: next(ports, None) or real()
        self.addCleanup(setattr, rig, "free_port", real)

        # A master on the taken port that is only given up at the start limit would take longer
        # than that limit; a start on a busy machine takes far less (45 s seen).
        began = time.monotonic()
        r = self.start_rig(start_timeout=BUSY_START_LIMIT)
        self.assertLess(time.monotonic() - began, BUSY_START_LIMIT - 20)
        self.assertNotEqual(r.ros_master_uri, f"http://127.0.0.1:{taken_port}")
        self.assertTrue(any(f"port {taken_port} taken" in n for n in self.notes), self.notes)
        self.assertIn(f"port {taken_port} taken", r.log("master"))
        # The program joined the master the rig started: the coordinator saw it register.
        wait_until("the registration", lambda: any(
            rec.get("event") == "call" and rec["service"] == "register_new_camera" for rec in r.coordinator_records()))

    def test_a_slow_step_says_every_few_seconds_that_it_is_waited_for(self):
        self.start_rig(coordinator_args=["--register-delay", "7"])
        waiting = [n for n in self.notes if "still waiting for the coordinator's services" in n]
        self.assertTrue(waiting, self.notes)

    def test_the_coordinators_record_stays_within_its_limit(self):
        limit = 64 * 1024
        r = self.start_rig(fps=100, record_limit=limit)
        older = r.coordinator_record + ".1"
        wait_until("the record to start afresh", lambda: os.path.exists(older) and len(
            [x for x in r.coordinator_records() if x.get("event") == "datagram"]) > 0 and os.path.getsize(older) > 0
            and os.path.getsize(r.coordinator_record) > limit // 2, timeout=60)
        for path in (older, r.coordinator_record):
            self.assertLessEqual(os.path.getsize(path), limit, path)
        # The latest datagrams are there, in order, the older part first.
        frames = [decode_datagram(binascii.unhexlify(x["hex"]))[2] for x in r.coordinator_records()
                  if x.get("event") == "datagram"]
        self.assertEqual(frames, sorted(frames))
        self.assertGreater(len(frames), 20)


class Terminal(unittest.TestCase):
    def test_the_demo_shows_warnings_as_they_come_and_where_its_folder_stays(self):
        env = dict(os.environ, ORVALE_BUILD_DIR=build())
        p = subprocess.Popen([os.path.join(ROOT, "scripts", "demo"), "--size", "64x48", "--fps", "30"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out = Lines(p.stdout)
        err = Lines(p.stderr)
        folder = None
        try:
            url = out.wait_for(r"open (http://127\.0\.0\.1:\d+/) in a browser", timeout=150).group(1)
            log = out.wait_for(r"warnings and errors show here as they happen; its whole log is (\S+)").group(1)
            folder = os.path.dirname(log)
            self.assertTrue(os.path.isfile(log))
            self.assertIn(f"rig: logs go to {folder}; recordings and CSV files to {os.path.join(folder, 'work')}",
                          out.snapshot())
            port = int(url.rsplit(":", 1)[1].strip("/"))
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", "/")
            res = c.getresponse()
            res.read()
            cookie = res.getheader("Set-Cookie").split(";")[0]
            # A call the program refuses: the reason is logged as an error, and shows in the
            # demo's terminal while the demo runs.
            c.request("POST", "/callback", body=json.dumps({"name": "no_such_call", "args": None}),
                      headers={"Cookie": cookie, "Content-Type": "application/json"})
            c.getresponse().read()
            c.close()
            shown = err.wait_for(r"ERRO .*callback with unknown name", timeout=15).string
            self.assertIn("no_such_call", shown)
            self.assertFalse(any(" INFO " in line for line in err.snapshot()), "only warnings and errors")
        finally:
            interrupt_demo(p)
        try:
            out.thread.join(timeout=5)
            # On leaving, the demo names its folder, which stays, and what it holds.
            said = [line for line in out.snapshot() if "and stays: remove it with" in line]
            self.assertEqual(len(said), 1, out.snapshot()[-5:])
            m = re.search(r"rig: (\S+) \(logs; recordings and CSV files in work/\) holds ([\d.]+) (bytes|KiB|MiB|GiB) "
                          r"and stays: remove it with 'rm -r (\S+)'", said[0])
            self.assertIsNotNone(m, said[0])
            self.assertEqual(m.group(1), folder)
            self.assertEqual(m.group(4), folder)
            self.assertTrue(os.path.isdir(folder))
            held = sum(os.path.getsize(os.path.join(b, f)) for b, _, fs in os.walk(folder) for f in fs)
            scale = {"bytes": 1, "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3}[m.group(3)]
            self.assertAlmostEqual(float(m.group(2)) * scale, held, delta=max(0.06 * held, 2048))
        finally:
            if folder and os.path.basename(folder).startswith("orvale-rig-"):
                self.addCleanup(lambda: leave_or_name([folder], not program_e2e.test_failed(self)))

    def test_an_address_given_for_orvale_after_the_double_dash_is_the_one_it_serves(self):
        port = rig.free_port()
        env = dict(os.environ, ORVALE_BUILD_DIR=build())
        p = subprocess.Popen([os.path.join(ROOT, "scripts", "demo"), "--size", "64x48", "--fps", "30", "--",
                              "--http-server-addr", f"127.0.0.1:{port}"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        out = Lines(p.stdout)
        err = Lines(p.stderr)
        try:
            said = wait_until("the page's address or the demo's end",
                              lambda: [line for line in out.snapshot() if "in a browser" in line] or p.poll() is not None,
                              timeout=150)
            self.assertEqual(said, [f"rig: open http://127.0.0.1:{port}/ in a browser (Ctrl-C stops everything)"],
                             out.snapshot() + err.snapshot())
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            c.request("GET", "/")
            self.assertEqual(c.getresponse().status, 200)
            c.close()
        finally:
            interrupt_demo(p)
            out.thread.join(timeout=5)
            folders = set(re.findall(r"(/\S*orvale-rig-[^\s)/';]+)", "\n".join(out.snapshot() + err.snapshot())))
            self.addCleanup(lambda: leave_or_name(folders, not program_e2e.test_failed(self)))

    def test_a_ctrl_c_during_start_up_is_told_as_an_interruption(self):
        # A build whose program never serves its page, so that the Ctrl-C surely comes while the
        # demo waits for it: the program says it started, then sleeps.
        fake = tempfile.mkdtemp(prefix="demo-fake-build-")
        self.addCleanup(shutil.rmtree, fake, ignore_errors=True)
        started = os.path.join(fake, "started")
        with open(os.path.join(fake, "orvale"), "w", encoding="utf-8") as f:
            f.write('#!/bin/sh\n: > "$DEMO_TEST_STARTED"\nexec sleep 300\n')
        os.chmod(os.path.join(fake, "orvale"), 0o755)
        sim = os.path.join("testing", "sim-dc1394", "libsim_dc1394.so")
        os.makedirs(os.path.dirname(os.path.join(fake, sim)))
        os.symlink(os.path.join(build(), sim), os.path.join(fake, sim))

        env = dict(os.environ, ORVALE_BUILD_DIR=fake, DEMO_TEST_STARTED=started)
        # A session of its own: the Ctrl-C goes to the whole process group, as a terminal sends it.
        p = subprocess.Popen([os.path.join(ROOT, "scripts", "demo"), "--size", "64x48", "--fps", "30"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                             start_new_session=True)
        out = Lines(p.stdout)
        err = Lines(p.stderr)
        try:
            wait_until("the program to start", lambda: os.path.exists(started), timeout=150)
            os.killpg(p.pid, signal.SIGINT)
            status = p.wait(timeout=30)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        out.thread.join(timeout=5)
        err.thread.join(timeout=5)
        p.stdout.close()
        p.stderr.close()
        said = out.snapshot()
        # The rig's folder stays; this test removes it.
        folders = set(re.findall(r"(/\S*orvale-rig-[^\s)/';]+)", "\n".join(said + err.snapshot())))
        self.addCleanup(lambda: leave_or_name(folders, not program_e2e.test_failed(self)))
        self.assertEqual(status, 0, said + err.snapshot())
        m = re.search(r"rig: (\S+) \(logs; recordings and CSV files in work/\) holds .* and stays", "\n".join(said))
        self.assertEqual(said[0], "rig: interrupted while waiting for orvale's page; stopped", said + err.snapshot())
        self.assertIsNotNone(m, said)
        self.assertFalse([line for line in err.snapshot() if "ended" in line], err.snapshot())


if __name__ == "__main__":
    group = sys.argv[2]
    program_e2e.BUILD = os.path.abspath(sys.argv[1])
    groups = {"scene": [Scene], "start": [Start], "terminal": [Terminal, LinesOfAPipe]}
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in groups[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
