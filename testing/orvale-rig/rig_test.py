#!/usr/bin/python3
"""The rig's readers of files that its processes are still writing: each call takes whole records
only, so that a record reaches a test whole, once and in order, whichever read the writer's last
bytes land between. Each case places the writer's step exactly between two of the reader's own
file operations, through a seam in the rig's `open`. And the rig's port picks."""

import errno
import io
import json
import os
import shutil
import socket
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

_real_open = open


class _SteppedFile(io.RawIOBase):
    """A real file whose every read first gives the writer a turn: `before_read(k)` runs before
    the reader's k-th read of this file, from 0."""

    def __init__(self, path, before_read):
        super().__init__()
        self._f = _real_open(path, "rb", buffering=0)
        self._before_read = before_read
        self._reads = 0

    def readable(self):
        return True

    def readinto(self, buffer):
        self._before_read(self._reads)
        self._reads += 1
        return self._f.readinto(buffer)

    def fileno(self):
        return self._f.fileno()

    def close(self):
        self._f.close()
        super().close()


class Writer:
    """Plays the process that writes a file, one step at a time. `steps` run in order, one at each
    turn that `turn_at` picks; a turn is ("open", k) just after the reader's k-th open of any file,
    or ("read", k) just before its k-th read of one file (k counts from 0, and a read that finds
    the end counts too)."""

    def __init__(self, turn_at, steps):
        self.turn_at = turn_at
        self.steps = list(steps)
        self.opens = 0

    def finish(self):
        """The steps that no turn of the reader's came for, as the writer goes on after it."""
        while self.steps:
            self.steps.pop(0)()

    def take_turn(self, turn):
        if self.steps and self.turn_at(turn):
            self.steps.pop(0)()

    def open(self, path, mode="r", *args, **kwargs):
        raw = _SteppedFile(path, lambda k: self.take_turn(("read", k)))
        f = io.BufferedReader(raw) if "b" in mode else io.TextIOWrapper(io.BufferedReader(raw), *args, **kwargs)
        self.opens += 1
        self.take_turn(("open", self.opens - 1))
        return f


def append(path, data):
    with _real_open(path, "ab") as f:
        f.write(data)


def line(obj):
    return (json.dumps(obj, sort_keys=True) + "\n").encode()


# When the writer's next step lands.
def on_first_read_after_data(turn):
    """Just after the read that returned the file so far: the same read call may go on to it."""
    return turn == ("read", 1)


def after_the_end_was_seen(turn):
    """Only once the reader has been handed everything up to the end: it finds the rest only if it
    reads on after a read that came back empty."""
    return turn == ("read", 2)


def between_two_opens(turn):
    """Between the reader's first open and its second."""
    return turn == ("open", 0)


class ReaderCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rig-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def read_with(self, writer, read):
        with mock.patch.object(rig, "open", writer.open, create=True):
            return read()


class CoordinatorRecords(ReaderCase):
    """The coordinator's JSON-lines record, read while it is written: a long record reaches a
    reader in pieces, and the record moves aside at its size limit."""

    def setUp(self):
        super().setUp()
        self.r = rig.Rig("build")
        self.r.coordinator_record = os.path.join(self.dir, "coordinator.jsonl")
        self.records = [{"event": "datagram", "n": k, "hex": f"{k:02x}" * (1000 + k)} for k in range(4)]

    def test_a_record_still_being_written_comes_whole_once_on_a_later_read(self):
        path = self.r.coordinator_record
        last = line(self.records[3])
        for name, turn_at in (("on the first read after the data", on_first_read_after_data),
                              ("after the end was seen", after_the_end_was_seen)):
            with self.subTest(name):
                with _real_open(path, "wb") as f:
                    f.write(b"".join(line(r) for r in self.records[:3]) + last[:1500])
                writer = Writer(turn_at, [lambda: append(path, last[1500:])])
                first = self.read_with(writer, self.r.coordinator_records)
                # A record the writer finished within the read is whole; nothing else of it shows.
                self.assertIn(first, (self.records[:3], self.records))
                writer.finish()
                self.assertEqual(self.r.coordinator_records(), self.records)

    def test_a_record_moved_aside_between_the_two_opens_loses_no_record(self):
        path = self.r.coordinator_record
        older = path + ".1"
        with _real_open(older, "wb") as f:
            f.write(line(self.records[0]))
        with _real_open(path, "wb") as f:
            f.write(line(self.records[1]) + line(self.records[2]))

        def move_aside():
            # The coordinator at its limit: the current part replaces the older one, and a new one
            # begins with the next record.
            os.replace(path, older)
            append(path, line(self.records[3]))

        writer = Writer(between_two_opens, [move_aside])
        got = self.read_with(writer, self.r.coordinator_records)
        self.assertEqual(writer.steps, [], "the move landed between the two opens")
        self.assertEqual([r["n"] for r in got], [1, 2, 3])
        self.assertEqual(got, self.records[1:])


class _Process:
    """Stands for a process that writes a log: running until `code` is set."""

    def __init__(self):
        self.code = None

    def poll(self):
        return self.code


class ProcessLogs(ReaderCase):
    def test_a_running_process_log_gives_whole_lines_and_an_ended_one_all_it_wrote(self):
        r = rig.Rig("build")
        path = os.path.join(self.dir, "orvale.log")
        p = _Process()
        r._logs, r._processes = {"orvale": path}, {"orvale": p}
        lines = ["Dec 15 07:11:41.384 INFO orvale a.rs:1: listening at http://127.0.0.1:20001/\n",
                 "Dec 15 07:11:41.390 ERRO orvale b.rs:2: setting trigger_mode: not supported by the camera\n"]
        with _real_open(path, "w") as f:
            f.write(lines[0] + lines[1][:40])
        writer = Writer(after_the_end_was_seen, [lambda: append(path, lines[1][40:].encode())])
        self.assertEqual(self.read_with(writer, lambda: r.log("orvale")), lines[0])
        writer.finish()
        self.assertEqual(r.log("orvale"), "".join(lines))
        # Once the process has ended, a last line without its end is all it will write of it.
        append(path, b"AddressSanitizer: the end")
        p.code = 1
        self.assertEqual(r.log("orvale"), "".join(lines) + "AddressSanitizer: the end")


class PortPicks(unittest.TestCase):
    """A server is started on a picked port a moment after the pick, while the tests beside pick
    ports of their own: no pick may hand out a port picked a moment ago, and the server the port
    is for must still get it."""

    def test_a_picked_port_is_kept_from_other_picks_and_its_server_gets_it(self):
        ports = rig._ports_outside_ephemeral_range()
        if not ports:
            self.skipTest("the kernel hands out every port for connections here")
        first = rig.free_port()
        real_choice = rig._PORT_CHOICE.choice
        drawn = []

        def draw(ports):
            # The next pick draws the same port first.
            drawn.append(real_choice(ports) if drawn else first)
            return drawn[-1]
        with mock.patch.object(rig._PORT_CHOICE, "choice", draw):
            second = rig.free_port()
        self.assertEqual(drawn[0], first)
        self.assertNotEqual(second, first)
        with socket.socket() as other_pick:
            with self.assertRaises(OSError) as taken:
                other_pick.bind(("127.0.0.1", first))
            self.assertEqual(taken.exception.errno, errno.EADDRINUSE)

        with socket.socket() as server:
            server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            server.bind(("127.0.0.1", first))
            server.listen(1)
            with socket.create_connection(("127.0.0.1", first), timeout=5):
                server.accept()[0].close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
