#!/usr/bin/python3
"""Whole-program tests of what reaches the camera: orvale runs on the simulated camera through the
rig, a page posts camera commands, and the simulated camera's state file shows what the program set
on it. Also a 16-bit camera watched by a page, whose frames have no JPEG form.

Usage: camera_e2e.py <build dir> <group>   (group: settings, mono16)
"""
import http.client
import json
import os
import queue
import sys
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "testing", "orvale-rig"))
import rig  # noqa: E402

BUILD = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(ROOT, "build")
# The tracker takes 8-bit frames only: the 16-bit case keeps tracking off.
NO_TRACKING = ["--ros-tracking-start-delay", "3600"]


def wait_until(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Page:
    """A browser page on the running program: its session and its event stream."""

    def __init__(self, port):
        self.port = port
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/")
        r = c.getresponse()
        r.read()
        self.cookie = r.getheader("Set-Cookie").split(";")[0]
        c.close()
        self.states = queue.Queue()
        self.frames = 0
        self._stream = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self._stream.request("GET", "/orvale-events",
                             headers={"Accept": "text/event-stream", "Cookie": self.cookie})
        self._response = self._stream.getresponse()
        threading.Thread(target=self._read_events, daemon=True).start()
        self.state = self.states.get(timeout=10)

    def _read_events(self):
        try:
            for raw in iter(self._response.fp.readline, b""):
                line = raw.decode("utf-8")
                if not line.startswith("data: "):
                    continue
                value = json.loads(line[6:])
                if "frontdesk" in value:
                    self.states.put(value["frontdesk"])
                else:
                    self.frames += 1
        except (OSError, ValueError):
            pass

    def close(self):
        self._stream.close()

    def to_camera(self, args):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request("POST", "/callback", body=json.dumps({"name": "to_camera", "args": args}),
                  headers={"Cookie": self.cookie, "Content-Type": "application/json"})
        r = c.getresponse()
        r.read()
        c.close()
        assert r.status == 200, r.status

    def state_where(self, pred, timeout=10):
        """The first state event for which pred holds (the last one seen counts)."""
        end = time.monotonic() + timeout
        while not pred(self.state):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("no state event matched; last: " + json.dumps(self.state))
            try:
                self.state = self.states.get(timeout=left)
            except queue.Empty:
                pass
        return self.state


def camera_table(r):
    """The simulated camera's features and trigger, as the program left them."""
    with open(r.sim_state_file, encoding="utf-8") as f:
        cameras = json.load(f)["cameras"]
    assert len(cameras) == 1, cameras
    return cameras[0]


class RigTest(unittest.TestCase):
    def start(self, **kw):
        env = {"ORVALE_LOG": "info"}
        r = rig.Rig(BUILD, size="64x48", fps=30, env=env, **kw)
        r.__enter__()
        self.addCleanup(r.__exit__, None, None, None)
        page = Page(r.port)
        self.addCleanup(page.close)
        return r, page


class Settings(RigTest):
    def test_gain_exposure_and_their_modes_reach_the_camera(self):
        r, page = self.start()
        before = camera_table(r)
        self.assertEqual(before["features"]["GAIN"]["mode"], "manual")
        # (command, what the state shows, feature, what the camera's table then holds)
        cases = [
            ({"SetGain": 12}, lambda s: s["gain"]["current"] == 12.0, "GAIN", {"value": 12}),
            # The camera keeps whole register units; the state keeps the request.
            ({"SetExposureTime": 333.7}, lambda s: s["exposure_time"]["current"] == 333.7, "SHUTTER",
             {"value": 333}),
            ({"SetGainAuto": "Continuous"}, lambda s: s["gain_auto"] == "Continuous", "GAIN", {"mode": "auto"}),
            ({"SetGainAuto": "Once"}, lambda s: s["gain_auto"] == "Once", "GAIN", {"mode": "one_push_auto"}),
            ({"SetGainAuto": "Off"}, lambda s: s["gain_auto"] == "Off", "GAIN", {"mode": "manual"}),
            ({"SetExposureAuto": {"Continuous": None}}, lambda s: s["exposure_auto"] == "Continuous", "SHUTTER",
             {"mode": "auto"}),
            ({"SetExposureAuto": "Off"}, lambda s: s["exposure_auto"] == "Off", "SHUTTER", {"mode": "manual"}),
        ]
        for args, shown, feature, held in cases:
            with self.subTest(args=args):
                page.to_camera(args)
                page.state_where(shown)
                table = wait_until(
                    lambda: (lambda t: t if all(t["features"][feature][k] == v for k, v in held.items()) else None)(
                        camera_table(r)), 10, f"{feature} {held}")
                self.assertFalse(table["features"][feature]["absolute_control"])
        # Nothing else on the camera moved.
        after = camera_table(r)
        self.assertEqual(after["trigger"], before["trigger"])
        self.assertEqual(after["features"]["TRIGGER"], before["features"]["TRIGGER"])

    def test_a_trigger_mode_the_camera_cannot_take_gives_its_error_record(self):
        r, page = self.start()
        before = camera_table(r)
        page.to_camera({"SetTriggerMode": "On"})
        wait_until(lambda: "setting trigger_mode: " in r.log("orvale"), 10, "the error record")
        record = next(l for l in r.log("orvale").splitlines() if "setting trigger_mode: " in l)
        self.assertIn("ERRO", record)
        # The refusal changes neither the camera nor the state: a later command's state event
        # still shows the trigger off.
        page.to_camera({"SetGain": 5})
        state = page.state_where(lambda s: s["gain"]["current"] == 5.0)
        self.assertEqual(state["trigger_mode"], "Off")
        self.assertEqual(camera_table(r)["trigger"], before["trigger"])
        self.assertIsNone(r.ended())


class Mono16(RigTest):
    def test_a_page_watching_a_16_bit_camera_leaves_the_program_running(self):
        r, page = self.start(coding="MONO16", orvale_args=NO_TRACKING)
        # Frames flow for a while with the page open; none has a JPEG form.
        time.sleep(2.0)
        self.assertIsNone(r.ended(), r.log_tail("orvale"))
        log = r.log("orvale")
        records = [l for l in log.splitlines() if "live view: frame not shown" in l]
        self.assertEqual(len(records), 1, "one record, not one per frame")
        self.assertIn("unimplemented encoding", records[0])
        self.assertEqual(page.frames, 0)
        # The program still serves its page and applies commands.
        page.to_camera({"SetGain": 7})
        page.state_where(lambda s: s["gain"]["current"] == 7.0)
        wait_until(lambda: camera_table(r)["features"]["GAIN"]["value"] == 7, 10, "gain 7 on the camera")
        self.assertIsNone(r.ended(), r.log_tail("orvale"))


if __name__ == "__main__":
    group = sys.argv[2]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase({"settings": Settings, "mono16": Mono16}[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
