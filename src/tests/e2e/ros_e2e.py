#!/usr/bin/python3
"""The program's ROS link end to end: the real orvale on the simulated camera with a private ROS
master and the test coordinator (the rig). The coordinator's record shows the registration, the
realtime datagrams (read here by a decoder of their own, from the byte layout) and the requested
images; a ROS peer subscribes to image_raw and calls the calibration service.

Usage: ros_e2e.py <build directory> <group>   (group: link, csv, fault)
"""
import binascii
import contextlib
import hashlib
import json
import math
import os
import re
import struct
import subprocess
import sys
import time
import unittest

import program_e2e
import rig
from program_e2e import read_fmf
from sim_images import spot_centres, sim_pattern

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = os.path.join(HERE, "..", "..", "..", "testing", "ros-peer", "peer.py")
WIDTH, HEIGHT = 320, 240
ROS_NAME = "Orvale_1"  # the simulated camera "Orvale-1" with "-" made "_"
IMAGE_TYPE, IMAGE_MD5 = "sensor_msgs/Image", "060021388200f6f0f447d0fcd9c64743"
CALIBRATION_TYPE, CALIBRATION_MD5 = "sensor_msgs/SetCameraInfo", "bef1df590ed75ed1f393692395e15482"
VERSION_TEXT = r"0\.1\.9\+[0-9a-f]{40}"

# The ROS client's refusals of a node name and a namespace that begin with ESC, as the fatal
# report shows them: the control character escaped.
NAME_REFUSED = ("error: RosClientError: 'Character [\\u{1b}] is not valid as the first character in Graph Resource "
                "Name [\\u{1b}[31mred].  Valid characters are a-z, A-Z, / and in some cases ~.'")
NAMESPACE_REFUSED = ("error: RosClientError: 'Namespace [/\\u{1b}[31mred] is invalid: Character [\\u{1b}] at element "
                     "[1] is not valid in Graph Resource Name [/\\u{1b}[31mred].  Valid characters are a-z, A-Z, "
                     "0-9, / and _.'")

# ---- an independent reader of the realtime datagram ----

HEADER = struct.Struct("<B29sQdiii")  # name length, name and padding, 0, time, frame, N, 0
POINT = struct.Struct("<dddddBBdd")  # x, y, area, slope, eccentricity, has slope, raw value, mean, mean square


def decode_datagram(data):
    """(name, time stamp, frame number, [points]) from one datagram's bytes; raises on any
    departure from the layout."""
    if len(data) < HEADER.size:
        raise ValueError(f"{len(data)} bytes: shorter than the header")
    length, name_field, zero, stamp, frame, n, trailer = HEADER.unpack_from(data, 0)
    if length > 29 or any(name_field[length:]) or zero != 0 or trailer != 0:
        raise ValueError("header fields out of place")
    if n < 0 or len(data) != HEADER.size + n * POINT.size:
        raise ValueError(f"{len(data)} bytes for {n} points")
    points = []
    for i in range(n):
        x, y, area, slope, ecc, has_slope, raw, mean, meansq = POINT.unpack_from(data, HEADER.size + i * POINT.size)
        if has_slope not in (0, 1) or (not has_slope and not (math.isnan(slope) and math.isnan(ecc))):
            raise ValueError("slope flag does not match the slope")
        points.append({"x": x, "y": y, "area": area, "raw": raw, "mean": mean, "meansq": meansq})
    return name_field[:length].decode("utf-8"), stamp, frame, points


def datagrams(r):
    return [decode_datagram(binascii.unhexlify(rec["hex"]))
            for rec in r.coordinator_records() if rec.get("event") == "datagram"]


def calls(r, service):
    return [rec for rec in r.coordinator_records() if rec.get("event") == "call" and rec["service"] == service]


def wait_until(what, fn, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        value = fn()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def spot_offsets(grams, width, height):
    """For each datagram with points, the offset from its frame number to the simulator's image
    number that puts its points closest to the spots (0 unless the camera dropped frames, which
    makes it grow), with the distances of its points from the nearest spot at that offset."""
    out = []
    for _, _, frame, points in grams:
        if not points:
            continue
        best = None
        for offset in range(0, 61):
            centres = spot_centres(frame + offset, width, height)
            dist = [min(math.hypot(p["x"] - cx, p["y"] - cy) for cx, cy, _ in centres) for p in points]
            score = sorted(dist)[len(dist) // 2]
            if best is None or score < best[0]:
                best = (score, offset, dist)
        out.append((best[1], best[2]))
    return out


def decode_image(data, pos=0):
    """A serialised sensor_msgs/Image: (fields, end position)."""
    seq, secs, nsecs, n = struct.unpack_from("<IIII", data, pos)
    pos += 16
    frame_id = data[pos:pos + n].decode()
    pos += n
    height, width, n = struct.unpack_from("<III", data, pos)
    pos += 12
    encoding = data[pos:pos + n].decode()
    pos += n
    bigendian, step, n = struct.unpack_from("<BII", data, pos)
    pos += 9
    pixels = data[pos:pos + n]
    if len(pixels) != n:
        raise ValueError("image data ends early")
    return {"seq": seq, "secs": secs, "nsecs": nsecs, "frame_id": frame_id, "height": height, "width": width,
            "encoding": encoding, "is_bigendian": bigendian, "step": step, "data": pixels}, pos + n


def find_sim_image(digest, frames):
    """The simulator's image number whose pixels hash to `digest`, among `frames`, or None."""
    for k in frames:
        if hashlib.sha256(sim_pattern(k, WIDTH, HEIGHT)).hexdigest() == digest:
            return k
    return None


def peer(r, *args, timeout=60):
    out = subprocess.run(["/usr/bin/python3", PEER, *args], env=r.ros_env(), capture_output=True, text=True,
                         timeout=timeout)
    if out.returncode != 0:
        raise AssertionError("peer failed: " + out.stderr[-2000:])
    return out.stdout


def end_status(test, proc, goes_on, timeout=60):
    """The exit status of a program that is to end by itself; one that goes on is killed and the
    test fails with `goes_on`."""
    try:
        return proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        test.fail(goes_on)


def start_failure_rig(test, orvale_args, **kw):
    """A rig, not yet started, for a program that is to end at its start."""
    return rig.Rig(program_e2e.BUILD, size=f"{WIDTH}x{HEIGHT}", fps="50", workdir=test.dir, orvale_args=orvale_args,
                   env={"ORVALE_LOG": "info", "DISABLE_VERSION_CHECK": "1", "HOME": test.dir}, **kw)


@contextlib.contextmanager
def finishing(r):
    """Finishes the rig after the block; when the block fails, its directory is kept."""
    try:
        yield r
    except BaseException:
        r.finish(failed=True)
        raise
    r.finish(failed=False)


class RosTest(program_e2e.ProgramTest):
    def start(self, **kw):
        kw.setdefault("size", f"{WIDTH}x{HEIGHT}")
        kw.setdefault("fps", "50")
        return super().start(**kw)


class Link(RosTest):
    """One program, watched from the coordinator and from a ROS peer."""

    def start_link(self, own_node_name=True):
        behaviour = os.path.join(self.dir, "behaviour.json")
        # Every poll asks for an image, so requested images keep coming.
        with open(behaviour, "w") as f:
            json.dump({"get_and_clear_commands": [{"reply": ['{"get_im":null}']}]}, f)
        return self.start(coordinator_args=["--behaviour", behaviour], own_node_name=own_node_name)

    def test_registration_datagrams_and_requested_images(self):
        # The program's default node name, which the registration shows. It is safe beside other
        # tests: this master is the program's alone and sees that name once, so it never calls a
        # node of that name to shut down.
        p = self.start_link(own_node_name=False)
        r = p.rig

        # Registration, in the order of the set-up, each call once.
        records = [rec for rec in r.coordinator_records() if rec.get("event") == "call"]
        first = [rec["service"] for rec in records if rec["service"] != "get_and_clear_commands"][:4]
        self.assertEqual(first, ["get_version", "register_new_camera", "log_message", "get_listen_address"])
        (reg,) = calls(r, "register_new_camera")
        self.assertEqual(reg["fields"], [ROS_NAME, '{"expected_trigger_framerate":100.0,"width":%d,"height":%d}'
                                         % (WIDTH, HEIGHT), "/image_tracker_brisca_pelnix", "127.0.0.1", ""])
        self.assertEqual(reg["header"]["callerid"], "/image_tracker_brisca_pelnix")
        (log,) = calls(r, "log_message")
        self.assertEqual(log["fields"][0], ROS_NAME)
        self.assertLess(abs(log["fields"][1] - log["t"]), 256, "the float32 time is now, to its precision")
        self.assertRegex(log["fields"][2], "^using pelnix2 " + VERSION_TEXT + "$")
        self.assertTrue(p.log_has("connected to corvane test-coordinator 1.0"))

        # Realtime datagrams: one per tracked frame, in order, on the spots' paths.
        grams = wait_until("150 datagrams", lambda: (lambda g: g if len(g) >= 150 else None)(datagrams(r)))
        now = time.time()
        frames = [g[2] for g in grams]
        self.assertEqual(frames, sorted(frames))
        self.assertEqual(len(set(frames)), len(frames))
        self.assertGreater(len(frames) / (frames[-1] - frames[0] + 1), 0.9, "few frames without a datagram")
        for name, stamp, _, points in grams:
            self.assertEqual(name, ROS_NAME)
            self.assertLess(abs(stamp - now), 60)
            self.assertLessEqual(len(points), 5, "max_num_points")
        with_points = [g for g in grams if g[3]]
        self.assertGreater(len(with_points), len(grams) * 0.9)
        # Each of the five spots is one point; on the frame that refreshes the background none is
        # found. Nearly every point sits within half a pixel of a spot's centre in the camera's
        # image of that frame; the rest lie on a spot that overlaps its own trail in the
        # background, which shifts its centre by a pixel or two.
        self.assertEqual({len(g[3]) for g in with_points}, {5}, "one point per spot")
        fits = spot_offsets(grams, WIDTH, HEIGHT)
        offsets = [o for o, _ in fits]
        dist = [d for _, ds in fits for d in ds]
        self.assertGreater(sum(d < 0.5 for d in dist), 0.85 * len(dist), "points off the spots' paths")
        self.assertLess(sorted(dist)[len(dist) // 2], 0.25)
        spots_seen = set()
        for (offset, _), (_, _, frame, points) in zip(fits, [g for g in grams if g[3]]):
            centres = spot_centres(frame + offset, WIDTH, HEIGHT)
            for pt in points:
                spots_seen.add(min(range(5), key=lambda i: math.hypot(pt["x"] - centres[i][0],
                                                                      pt["y"] - centres[i][1])))
        self.assertEqual(spots_seen, {0, 1, 2, 3, 4}, "bright and dark spots are both found")

        # Requested images: the coordinator's "get_im" answered through set_image, with a frame
        # the camera made.
        uploads = wait_until("two set_image calls", lambda: (lambda c: c if len(c) >= 2 else None)(
            calls(r, "set_image")))
        name, zero1, zero2, image = uploads[0]["fields"]
        self.assertEqual((name, zero1, zero2), (ROS_NAME, 0, 0))
        self.assertEqual({k: image[k] for k in ("seq", "secs", "nsecs", "frame_id", "height", "width", "encoding",
                                                "is_bigendian", "step", "data_len")},
                         {"seq": 0, "secs": 0, "nsecs": 0, "frame_id": "", "height": HEIGHT, "width": WIDTH,
                          "encoding": "mono8", "is_bigendian": 0, "step": WIDTH, "data_len": WIDTH * HEIGHT})
        last = max(frames) + max(offsets) + 500
        self.assertIsNotNone(find_sim_image(image["data_sha256"], range(max(0, last - 3000), last)),
                             "the uploaded image is not one of the camera's")

    def test_image_raw_and_calibration_through_ros_peers(self):
        p = self.start_link()
        r = p.rig

        # image_raw at a subscriber: the periodic images, each a frame of the camera.
        out = os.path.join(self.dir, "image_raw.jsonl")
        peer(r, "subscribe", "--topic", f"/{ROS_NAME}/image_raw", "--type", IMAGE_TYPE, "--md5", IMAGE_MD5,
             "--count", "3", "--timeout", "20", "--out", out)
        with open(out) as f:
            bodies = [binascii.unhexlify(json.loads(line)["hex"]) for line in f]
        self.assertEqual(len(bodies), 3)
        known = max(g[2] for g in datagrams(r)) + 500
        for body in bodies:
            image, end = decode_image(body)
            self.assertEqual(end, len(body))
            self.assertEqual((image["height"], image["width"], image["encoding"], image["step"]),
                             (HEIGHT, WIDTH, "mono8", WIDTH))
            self.assertIsNotNone(find_sim_image(hashlib.sha256(image["data"]).hexdigest(),
                                                range(max(0, known - 3000), known)))

        # A calibration request: answered with success, its file written under $HOME.
        k = [500.0, 0.0, 320.5, 0.0, 500.0, 240.25, 0.0, 0.0, 1.0]
        d = [-0.25, 0.125, 0.0, 0.0, 0.0]
        rr = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
        pp = [500.0, 0.0, 320.5, 0.0, 0.0, 500.0, 240.25, 0.0, 0.0, 0.0, 1.0, 0.0]
        model = b"plumb_bob"
        request = (struct.pack("<IIII", 0, 0, 0, 0) + struct.pack("<II", 480, 640)
                   + struct.pack("<I", len(model)) + model + struct.pack("<I", len(d)) + struct.pack("<5d", *d)
                   + struct.pack("<9d", *k) + struct.pack("<9d", *rr) + struct.pack("<12d", *pp)
                   + struct.pack("<II", 0, 0) + struct.pack("<IIIIB", 0, 0, 0, 0, 0))
        reply = json.loads(peer(r, "call", "--service", f"/{ROS_NAME}/set_camera_info", "--type", CALIBRATION_TYPE,
                                "--md5", CALIBRATION_MD5, "--hex", binascii.hexlify(request).decode()))
        self.assertEqual(reply, {"ok": True, "hex": "0100000000"})

        def block(key, rows, cols, values):
            return [f"{key}:", f"  rows: {rows}", f"  cols: {cols}", "  data:"] + [f"    - {v}" for v in values]
        expected = "\n".join(
            ["---", "image_width: 640", "image_height: 480", f"camera_name: {ROS_NAME}"]
            + block("camera_matrix", 3, 3, ["500", "0", "320.5", "0", "500", "240.25", "0", "0", "1"])
            + ["distortion_model: plumb_bob"]
            + block("distortion_coefficients", 1, 5, ["-0.25", "0.125", "0", "0", "0"])
            + block("rectification_matrix", 3, 3, ["1", "0", "0", "0", "1", "0", "0", "0", "1"])
            + block("projection_matrix", 3, 4, ["500", "0", "320.5", "0", "0", "500", "240.25", "0", "0", "0", "1",
                                                "0"]))
        with open(os.path.join(self.dir, ".ros", "camera_info", ROS_NAME + ".yaml")) as f:
            self.assertEqual(f.read(), expected)
        self.assertTrue(p.alive())


CSV_ROW = re.compile(r"^(\d+\.\d{3}),(\d+),(\d+\.\d),(\d+\.\d)$")


def read_csv_rows(path):
    """{frame number: [(x, y), ...]} from the rows of a tracking CSV file."""
    rows = {}
    with open(path) as f:
        text = f.read()
    lines = text.split("\n")
    start = lines.index("timestamp,frame,x_px,y_px") + 1
    assert lines[-1] == "", "the last row is complete"
    for line in lines[start:-1]:
        m = CSV_ROW.match(line)
        assert m, line
        rows.setdefault(int(m.group(2)), []).append((float(m.group(3)), float(m.group(4))))
    return rows


class Csv(RosTest):
    def test_csv_rows_match_the_datagrams_of_the_same_frames(self):
        p = self.start()
        p.state_where(lambda s: s["is_tracking"], timeout=30)
        # Rows of 100 frames (two seconds of the camera's on a quiet machine), however long the
        # machine takes to track them.
        p.save_tracking_until(self.dir, lambda rows: len(rows) >= 100)
        (csv,) = [n for n in os.listdir(self.dir) if n.endswith(".csv")]
        rows = read_csv_rows(os.path.join(self.dir, csv))
        # The coordinator records the datagrams as it receives them, a moment after the frame
        # thread sends them; on a busy machine it can be seconds behind.
        wait_until("the coordinator's record to reach the last saved frame",
                   lambda: any(frame >= max(rows) for _, _, frame, _ in datagrams(p.rig)), 60)
        by_frame = {frame: points for _, _, frame, points in datagrams(p.rig)}
        common = [f for f in rows if f in by_frame]
        self.assertGreater(len(common), 50, "frames in both the CSV file and the datagrams")
        for f in common:
            want = sorted((round(pt["x"], 1), round(pt["y"], 1)) for pt in by_frame[f])
            got = sorted(rows[f])
            self.assertEqual(len(got), len(want), f"frame {f}")
            for (gx, gy), (wx, wy) in zip(got, want):
                self.assertLessEqual(abs(gx - wx), 0.1 + 1e-9, f"frame {f}")
                self.assertLessEqual(abs(gy - wy), 0.1 + 1e-9, f"frame {f}")
        # Every frame with points while saving has its rows.
        saved = [f for f in range(min(rows), max(rows) + 1) if by_frame.get(f)]
        self.assertEqual([f for f in saved if f not in rows], [])


class Fault(RosTest):
    def test_coordinator_killed_while_tracking_ends_the_program_and_keeps_its_files(self):
        # Tracking sends a datagram per frame and an image every 0.2 s to the ROS side: once the
        # coordinator is gone, the datagram's destination refuses and the ROS worker's poll
        # fails; the program ends with status 1 and an error record. What it recorded and saved
        # so far stays whole.
        p = self.start()
        p.state_where(lambda s: s["is_tracking"], timeout=30)
        p.to_camera({"SetFormatStr": "fault.fmf"})
        p.to_camera({"SetIsRecording": True})
        p.state_where(lambda s: s["recording_filename"] == "fault.fmf")
        p.to_camera({"SetIsSavingTracking": True})
        p.state_where(lambda s: s["is_saving_tracking"])
        # More than 50 frames in the recording's count and rows of more than 50 frames in the
        # CSV file before the coordinator goes: what the program wrote by then is what must stay.
        # (A fixed time would hold fewer frames where the camera, the frame thread or the disk
        # falls behind; the fatal end leaves out the frames still queued for the disk.)
        program_e2e.wait_counted(os.path.join(self.dir, "fault.fmf"), 50)
        program_e2e.wait_saved_rows(self.dir, lambda rows: len(rows) > 50)
        p.rig.kill("coordinator")
        status = end_status(self, p.proc, "the program goes on after its coordinator is gone", timeout=30)
        self.assertEqual(status, 1)
        log = p.rig.log("orvale")
        self.assertTrue("error sending socket data: " in log or "get cam commands: " in log, log[-3000:])
        self.assertIn("error: ", log)

        fmt, w, h, count, frames = read_fmf(os.path.join(self.dir, "fault.fmf"))
        self.assertEqual((fmt, w, h), ("MONO8", WIDTH, HEIGHT))
        self.assertGreater(len(frames), 50)
        self.assertIn(count, (0, len(frames)), "the header's frame count, when written, is the file's")
        stamps = [t for t, _ in frames]
        self.assertEqual(stamps, sorted(stamps))
        (csv,) = [n for n in os.listdir(self.dir) if n.endswith(".csv")]
        rows = read_csv_rows(os.path.join(self.dir, csv))
        self.assertGreater(len(rows), 50)

    def test_empty_node_name_on_the_command_line_ends_the_start(self):
        # "__name:=" would make the node "/" at the master and in the coordinator's registration;
        # the ROS set-up refuses it before the node starts, as it refuses other invalid names.
        with finishing(start_failure_rig(self, ["--no-browser", "__name:="])) as r:
            try:
                r.__enter__()
            except rig.RigError:
                pass  # the program may end before its page is up
            status = end_status(self, r.orvale, "the program goes on with an empty node name")
            self.assertEqual(status, 1)
            self.assertIn("RosClientError: 'Invalid node name []: node names cannot be empty'", r.log("orvale"))
            self.assertEqual(calls(r, "register_new_camera"), [])

    def test_malformed_master_address_or_remapped_name_ends_the_start_with_one_report(self):
        # A master address that the ROS client cannot split into host and port would stop the
        # program with a breakpoint trap; a remapped name or namespace with an escape sequence
        # would reach the terminal raw. Each ends the start with status 1 and one report that
        # names the argument or variable, control characters escaped.
        form = "; expected a ROS master address of the form http://host:port'"
        cases = [
            ("variable-without-port", [], {"ROS_MASTER_URI": "http://127.0.0.1"},
             "error: RosClientError: 'ROS_MASTER_URI \"http://127.0.0.1\" is not a master address" + form),
            ("variable-without-scheme", [], {"ROS_MASTER_URI": "127.0.0.1:11311"},
             "error: RosClientError: 'ROS_MASTER_URI \"127.0.0.1:11311\" is not a master address" + form),
            ("empty-variable", [], {"ROS_MASTER_URI": ""},
             "error: RosClientError: 'ROS_MASTER_URI \"\" is not a master address" + form),
            ("argument-without-port", ["__master:=http://127.0.0.1"], {},
             "error: RosClientError: 'the argument \"__master:=http://127.0.0.1\" is not a master address" + form),
            ("argument-port-not-a-number", ["__master:=http://127.0.0.1:port"], {},
             "error: RosClientError: 'the argument \"__master:=http://127.0.0.1:port\" is not a master address"
             + form),
            ("name-with-escape", ["__name:=\x1b[31mred"], {}, NAME_REFUSED),
            ("namespace-with-escape", ["__ns:=\x1b[31mred"], {}, NAMESPACE_REFUSED),
        ]
        with finishing(start_failure_rig(self, ["--no-browser"], start_orvale=False)) as r:
            r.__enter__()
            for name, args, env, report in cases:
                with self.subTest(name):
                    proc = r.spawn_orvale(name, args, env=env)
                    status = end_status(self, proc, "the program goes on")
                    log = r.log(name)
                    self.assertEqual(status, 1, log[-2000:])
                    reports = [line for line in log.splitlines() if re.search(r" orvale \S+:\d+: error: ", line)]
                    self.assertEqual(len(reports), 1, log[-2000:])
                    self.assertTrue(reports[0].endswith(" " + report), reports[0])
                    self.assertNotIn("\x1b", log)
            self.assertEqual(calls(r, "register_new_camera"), [])

    def test_coordinator_killed_before_tracking_leaves_the_program_serving(self):
        # Without tracking no image goes to the ROS side and no datagram is sent: the ROS worker
        # stops on its failed poll, and the program serves on.
        p = self.start(extra_args=["--ros-tracking-start-delay", "3600"])
        wait_until("a poll of the coordinator", lambda: calls(p.rig, "get_and_clear_commands"))
        p.rig.kill("coordinator")
        self.assertTrue(p.log_has("get cam commands: ", timeout=15), "\n".join(p.stderr_lines[-15:]))
        p.to_camera({"SetGain": 5})
        p.state_where(lambda s: s["gain"]["current"] == 5.0)
        time.sleep(2.0)
        self.assertTrue(p.alive())

    def test_a_second_program_that_cannot_take_its_address_leaves_the_first_alone(self):
        # Both would be the same ROS node. The second finds the page's address taken and ends
        # before it joins the master, so the first is never told that a node of its name came.
        p = self.start()
        wait_until("a poll of the coordinator", lambda: calls(p.rig, "get_and_clear_commands"))
        second = p.rig.spawn_orvale("second", [f"__name:={p.rig.node_name}"], addr=f"127.0.0.1:{p.port}")
        status = end_status(self, second, "the second program goes on")
        said = p.rig.log("second")
        self.assertEqual(status, 1, said[-2000:])
        self.assertIn(f"Error: binding 127.0.0.1:{p.port}: Address already in use", said)
        # The master would tell the first at once; its ROS worker would end it at its next
        # image. Give both time to show.
        time.sleep(3.0)
        self.assertTrue(p.alive(), "\n".join(p.stderr_lines[-15:]))
        self.assertNotIn("new node registered with same name", p.rig.log("orvale"))
        p.to_camera({"SetGain": 5})
        p.state_where(lambda s: s["gain"]["current"] == 5.0)


if __name__ == "__main__":
    group = sys.argv[2]
    program_e2e.BUILD = os.path.abspath(sys.argv[1])
    suite = unittest.defaultTestLoader.loadTestsFromTestCase({"link": Link, "csv": Csv, "fault": Fault}[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
