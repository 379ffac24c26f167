#!/usr/bin/python3
"""The command lines of the benchmark runners: scripts/bench.sh over a build directory of
stand-in benchmarks, and soak_orvale's options and its refusal for want of room; and how the
program benchmark reads the program's log. Nothing here starts the program.

Usage: bench_scripts_test.py <repository> <soak_orvale> <node>
"""

import json

import os
import stat
import subprocess
import sys
import tempfile
import unittest

REPO = SOAK = NODE = None

LONG = ("bench_orvale", "bench_frontdesk_hostile", "bench_frontend_live_view")


def write_exe(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class BenchSh(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="bench-sh-test-")
        self.build = os.path.join(self.tmp.name, "build")
        self.tmpdir = os.path.join(self.tmp.name, "tmp")
        os.makedirs(os.path.join(self.build, "part"))
        os.makedirs(self.tmpdir)
        for name in ("bench_quick_one",) + LONG:
            write_exe(os.path.join(self.build, "part", name),
                      f"#!/bin/sh\necho 'bench: {name}_metric = 1 unit'\necho 'a note from {name}' >&2\n")

    def tearDown(self):
        self.tmp.cleanup()

    def run_bench_sh(self, *args):
        env = dict(os.environ, TMPDIR=self.tmpdir)
        return subprocess.run(["bash", os.path.join(REPO, "scripts", "bench.sh"), *args], env=env,
                              capture_output=True, text=True, timeout=60)

    def ran(self, out):
        return [line[3:] for line in out.splitlines() if line.startswith("== ")]

    def test_runs_every_benchmark_or_with_quick_the_short_ones(self):
        for args, want in ((["--quick"], ["bench_quick_one"]),
                           ([], sorted(("bench_quick_one",) + LONG))):
            with self.subTest(args=args):
                r = self.run_bench_sh(*args, self.build)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(self.ran(r.stdout)), want)
                for name in want:
                    self.assertIn(f"bench: {name}_metric = 1 unit", r.stdout)
                self.assertEqual(os.listdir(self.tmpdir), [], "nothing is left behind after a good run")

    def test_standard_error_of_a_failed_benchmark_is_in_a_directory_of_the_run(self):
        write_exe(os.path.join(self.build, "part", "bench_broken"), "#!/bin/sh\necho 'it broke' >&2\nexit 3\n")
        r = self.run_bench_sh("--quick", self.build)
        self.assertEqual(r.returncode, 1)
        line = [l for l in r.stderr.splitlines() if l.startswith("bench_broken failed")]
        self.assertEqual(len(line), 1, r.stderr)
        path = line[0].split("(stderr in ")[1].rstrip(")")
        self.assertEqual(os.path.dirname(os.path.dirname(path)), self.tmpdir, path)
        with open(path) as f:
            self.assertEqual(f.read(), "it broke\n")

    def test_refuses_unknown_options(self):
        r = self.run_bench_sh("--quik", self.build)
        self.assertEqual(r.returncode, 2)
        self.assertIn("unknown option '--quik'", r.stderr)
        self.assertEqual(self.ran(r.stdout), [])


class SoakOptions(unittest.TestCase):
    def run_soak(self, *args):
        return subprocess.run([SOAK, *args], capture_output=True, text=True, timeout=60)

    def test_help_prints_the_options_and_runs_nothing(self):
        r = self.run_soak("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("usage: soak_orvale"), r.stdout)
        for option in ("--minutes", "--fps", "--rotate-seconds", "--size", "--record-dir"):
            self.assertIn(option, r.stdout)
        self.assertNotIn("soak:", r.stdout)

    def test_refuses_unknown_options_and_options_without_value(self):
        for args, text in ((["--minuts", "1"], 'unknown option "--minuts"'),
                           (["-x"], 'unknown option "-x"'),
                           (["--minutes"], "--minutes needs a value")):
            with self.subTest(args=args):
                r = self.run_soak(*args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(text, r.stderr)
                self.assertNotIn("soak:", r.stdout)

    def test_a_refusal_for_want_of_room_leaves_nothing_behind(self):
        with tempfile.TemporaryDirectory(prefix="soak-room-test-") as d:
            r = self.run_soak("--record-dir", d, "--fps", "100000000", "--minutes", "1")
            if r.returncode == 0 and r.stdout.startswith("skipped:"):
                self.skipTest(r.stdout.strip())
            self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
            self.assertIn("needs about", r.stderr)
            self.assertEqual(os.listdir(d), [])


class ProgramLog(unittest.TestCase):
    def reported_drops(self, log_text):
        module = os.path.join(REPO, "src", "bench", "program_log.mjs")
        script = ("import(process.argv[1]).then((m) => process.stdout.write(JSON.stringify("
                  "m.reported_drops(require('fs').readFileSync(0, 'utf8')))))")
        r = subprocess.run([NODE, "-e", script, module], input=log_text, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    def test_frames_let_go_at_start_up_are_counted_apart_from_those_lost(self):
        log = ("I orvale: dropped 998 camera frames at start-up, before the frame stream ran\n"
               "I orvale:   running forever\n"
               "W orvale: dropped 3 camera frames (frame-processing thread behind) since the last report, 3 in all\n"
               "W orvale: dropped 2 camera frames (frame storage all in use) since the last report, 2 in all\n"
               "W orvale: dropped 7 preview frames (live view behind) since the last report, 7 in all\n")
        drops = self.reported_drops(log)
        self.assertEqual((drops["camera"], drops["startup"], drops["preview"]), (5, 998, 7))
        drops = self.reported_drops("I orvale: dropped 41 camera frames at start-up, before the frame stream ran\n")
        self.assertEqual((drops["camera"], drops["startup"]), (0, 41))


if __name__ == "__main__":
    REPO, SOAK, NODE = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
