#!/usr/bin/python3
"""Whole-program tests of what reaches the camera: orvale runs on the simulated camera through the
rig, a page posts camera commands, and the simulated camera's state file shows what the program set
on it. Also a 16-bit camera watched by a page, whose frames have no JPEG form.

Usage: camera_e2e.py <build dir> <group>   (group: settings, mono16)
"""
import http.client
import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from program_e2e import Program  # noqa: E402
from ros_e2e import wait_until  # noqa: E402

# The tracker takes 8-bit frames only: the 16-bit case keeps tracking off.
NO_TRACKING = ["--ros-tracking-start-delay", "3600"]


class CountingPage(Program):
    """The program with a page whose event stream also counts the frame events it receives."""

    frames = 0

    def _read_events(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        c.request("GET", "/orvale-events", headers={"Accept": "text/event-stream", "Cookie": self.cookie})
        r = c.getresponse()
        for raw in iter(r.fp.readline, b""):
            line = raw.decode("utf-8")
            if not line.startswith("data: "):
                continue
            value = json.loads(line[6:])
            if "frontdesk" in value:
                self.events.put(value["frontdesk"])
            else:
                self.frames += 1


def camera_table(p):
    """The simulated camera's features and trigger, as the program left them."""
    with open(p.rig.sim_state_file, encoding="utf-8") as f:
        cameras = json.load(f)["cameras"]
    assert len(cameras) == 1, cameras
    return cameras[0]


class RigTest(unittest.TestCase):
    def start(self, **kw):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        p = CountingPage(tmp.name, **kw)
        self.addCleanup(p.stop)
        return p


class Settings(RigTest):
    def test_gain_exposure_and_their_modes_reach_the_camera(self):
        p = self.start()
        before = camera_table(p)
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
                p.to_camera(args)
                p.state_where(shown)
                table = wait_until(
                    f"{feature} {held}",
                    lambda: (lambda t: t if all(t["features"][feature][k] == v for k, v in held.items()) else None)(
                        camera_table(p)), 10)
                self.assertFalse(table["features"][feature]["absolute_control"])
        # Nothing else on the camera moved.
        after = camera_table(p)
        self.assertEqual(after["trigger"], before["trigger"])
        self.assertEqual(after["features"]["TRIGGER"], before["features"]["TRIGGER"])

    def test_a_trigger_mode_the_camera_cannot_take_gives_its_error_record(self):
        p = self.start()
        before = camera_table(p)
        p.to_camera({"SetTriggerMode": "On"})
        wait_until("the error record", lambda: "setting trigger_mode: " in p.rig.log("orvale"), 10)
        record = next(l for l in p.rig.log("orvale").splitlines() if "setting trigger_mode: " in l)
        self.assertIn("ERRO", record)
        # The refusal changes neither the camera nor the state: a later command's state event
        # still shows the trigger off.
        p.to_camera({"SetGain": 5})
        state = p.state_where(lambda s: s["gain"]["current"] == 5.0)
        self.assertEqual(state["trigger_mode"], "Off")
        self.assertEqual(camera_table(p)["trigger"], before["trigger"])
        self.assertIsNone(p.rig.ended())


class Mono16(RigTest):
    def test_a_page_watching_a_16_bit_camera_leaves_the_program_running(self):
        p = self.start(coding="MONO16", extra_args=NO_TRACKING)

        def records():
            return [l for l in p.rig.log("orvale").splitlines() if "live view: frame not shown" in l]
        # Frames flow with the page open; none has a JPEG form. The first one refused is
        # recorded; the 30 frames/s that follow for a second or more add no record.
        wait_until("the live view's record", records, 30)
        time.sleep(1.5)
        self.assertIsNone(p.rig.ended(), p.rig.log_tail("orvale"))
        records = records()
        self.assertEqual(len(records), 1, "one record, not one per frame")
        self.assertIn("unimplemented encoding", records[0])
        self.assertEqual(p.frames, 0)
        # The program still serves its page and applies commands.
        p.to_camera({"SetGain": 7})
        p.state_where(lambda s: s["gain"]["current"] == 7.0)
        wait_until("gain 7 on the camera", lambda: camera_table(p)["features"]["GAIN"]["value"] == 7, 10)
        self.assertIsNone(p.rig.ended(), p.rig.log_tail("orvale"))


if __name__ == "__main__":
    group = sys.argv[2]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase({"settings": Settings, "mono16": Mono16}[group])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
