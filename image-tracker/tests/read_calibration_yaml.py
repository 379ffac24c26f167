#!/usr/bin/python3
"""Reads calibration files back the way ROS tools do, with PyYAML (YAML 1.1), and prints what each
text field became, for the calibration tests to compare.

Run with /usr/bin/python3 (Debian's python3-yaml). Usage: read_calibration_yaml.py ROOT
Every ROOT/<case>/.ros/camera_info/*.yaml is read with each safe loader that PyYAML has (the pure
Python one and, when PyYAML was built with libyaml, the C one). One line per file and loader:
  <case> <loader> <json>
where <json> is [[type, value], [type, value]] for camera_name and distortion_model (the value as
it was read when it is a text, else its repr), or ["error", <first line of the message>] when the
file does not read as a mapping.
"""

import json
import os
import sys

import yaml


def loaders():
    found = [("SafeLoader", yaml.SafeLoader)]
    if hasattr(yaml, "CSafeLoader"):
        found.append(("CSafeLoader", yaml.CSafeLoader))
    return found


def field(doc, key):
    value = doc.get(key)
    return [type(value).__name__, value if isinstance(value, str) else repr(value)]


def read(path, loader):
    try:
        with open(path, "rb") as f:
            doc = yaml.load(f, Loader=loader)
    except yaml.YAMLError as e:
        return ["error", str(e).splitlines()[0]]
    if not isinstance(doc, dict):
        return ["error", "not a mapping: " + repr(doc)]
    return [field(doc, "camera_name"), field(doc, "distortion_model")]


def main():
    root = sys.argv[1]
    for case in sorted(os.listdir(root)):
        directory = os.path.join(root, case, ".ros/camera_info")
        # Listed rather than globbed: a camera name may begin with a dot.
        for file in sorted(f for f in os.listdir(directory) if f.endswith(".yaml")):
            for name, loader in loaders():
                print(case, name, json.dumps(read(os.path.join(directory, file), loader)))


if __name__ == "__main__":
    main()
