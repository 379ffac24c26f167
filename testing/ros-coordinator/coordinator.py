#!/usr/bin/python3
"""Test coordinator: serves the six /brisca_corvane/ services with their fixed type names and md5
sums, records every call as one JSON line, and answers as a behaviour file tells it.

Run with /usr/bin/python3 (rospy lives there). Arguments:
  --record PATH      JSON-lines file; one line per event, flushed at once:
                     {"event":"ready","udp_port":N}   services registered with the master
                     {"event":"call","service":S,"n":K,"t":unix time,"header":{...},"len":L,"sha256":H,
                      "hex":X (requests up to 64 KiB),"fields":{...decoded request...}}
                     {"event":"datagram","len":L,"hex":X}   a datagram at the default UDP destination
  --record-limit B   when the record reaches B bytes, it is moved to PATH.1 (replacing the one
                     there) and a new one begun, so that the two hold the latest events and at
                     most 2 B bytes; 0 (the default) lets it grow
  --behaviour PATH   JSON file read again at every call (write it whole and rename it into place):
                     {"<service>": [answer, answer, ...], ...}
                     The k-th call of a service takes the k-th answer, the last one repeats. An
                     answer is an object with any of:
                       "delay": seconds to wait before answering (a stall),
                       "fail": text  -> failure reply (rospy sends "service cannot process request: <text>")
                       "reply": [fields...] -> the reply fields, encoded by the service's layout
                       "body_hex": hex -> the reply body exactly (after the ok byte and its length)
                       "raw_hex": hex -> for a service served raw (--raw), every byte sent back on
                                  the connection (connection header, ok byte, body)
                       "hold": seconds to keep a raw connection open after sending
                     Without an answer a service gives its default reply.
  --only NAME        register only these services (repeatable); default all six
  --raw NAME         serve this service from a plain TCP socket registered with the master, so that
                     tests control every byte (repeatable)
  --register-delay S wait S seconds before registering the services
  --listen-address T the default get_listen_address reply; default: a UDP socket on 127.0.0.1 that
                     records what it receives
"""

import argparse
import binascii
import hashlib
import io
import json
import os
import signal
import socket
import struct
import sys
import threading
import time

import rospy
import rosgraph

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ros-raw"))
from raw_ros import raw_service_class  # noqa: E402

SERVICES = [
    # name, type, md5sum, request layout, reply layout
    ("get_version", "ros_brisca/CorvaneGetVersion", "ea6caee1d037bfdd56d347874728af92", [], ["string"]),
    ("register_new_camera", "ros_brisca/CorvaneRegisterNewCamera", "88242a4ad31613260300efb324b9632d",
     ["string"] * 5, ["int32"]),
    ("get_and_clear_commands", "ros_brisca/CorvaneGetAndClearCommands", "985d7cf54f69017ead1d908de2cb6bf6",
     ["string"], ["string"]),
    ("set_image", "ros_brisca/CorvaneSetImage", "6aaa9c13a8bfe9ee858a749b7b7bafc7",
     ["string", "int32", "int32", "image"], []),
    ("log_message", "ros_brisca/CorvaneLogMessage", "2a20c1ce9ffdb7968add0314dfa7c273",
     ["string", "float32", "string"], []),
    ("get_listen_address", "ros_brisca/CorvaneGetListenAddress", "ae41a8ae42807a8c01a54571aa9c1ff4",
     [], ["string"]),
]

HEX_LIMIT = 64 * 1024


class Recorder:
    def __init__(self, path, limit=0):
        self.lock = threading.Lock()
        self.path = path
        self.limit = limit
        self.f = open(path, "a", encoding="utf-8")
        self.size = self.f.tell()

    def write(self, obj):
        line = json.dumps(obj, sort_keys=True) + "\n"
        size = len(line.encode("utf-8"))
        with self.lock:
            if self.limit and self.size > 0 and self.size + size > self.limit:
                self.f.close()
                os.replace(self.path, self.path + ".1")
                self.f = open(self.path, "a", encoding="utf-8")
                self.size = 0
            self.f.write(line)
            self.f.flush()
            self.size += size


class Behaviour:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.counts = {}

    def next_answer(self, service):
        """Counts the call and returns (call number from 0, answer or None)."""
        with self.lock:
            n = self.counts.get(service, 0)
            self.counts[service] = n + 1
        table = {}
        if self.path and os.path.exists(self.path):
            with open(self.path, encoding="utf-8") as f:
                text = f.read()
            if text.strip():
                table = json.loads(text)
        answers = table.get(service) or []
        if not answers:
            return n, None
        return n, answers[min(n, len(answers) - 1)]


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("request ends early")
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def string(self):
        return self.take(self.u32()).decode("utf-8", errors="replace")


def decode_fields(layout, data):
    r = Reader(data)
    out = []
    for t in layout:
        if t == "string":
            out.append(r.string())
        elif t == "int32":
            out.append(struct.unpack("<i", r.take(4))[0])
        elif t == "float32":
            out.append(struct.unpack("<f", r.take(4))[0])
        elif t == "image":
            im = {"seq": r.u32(), "secs": r.u32(), "nsecs": r.u32(), "frame_id": r.string(),
                  "height": r.u32(), "width": r.u32(), "encoding": r.string(),
                  "is_bigendian": r.take(1)[0], "step": r.u32()}
            n = r.u32()
            pixels = r.take(n)
            im["data_len"] = n
            im["data_sha256"] = hashlib.sha256(pixels).hexdigest()
            out.append(im)
    if r.pos != len(data):
        raise ValueError("request has %d bytes left over" % (len(data) - r.pos))
    return out


def encode_fields(layout, values):
    b = io.BytesIO()
    for t, v in zip(layout, values):
        if t == "string":
            raw = v.encode("utf-8")
            b.write(struct.pack("<I", len(raw)) + raw)
        elif t == "int32":
            b.write(struct.pack("<i", v))
        elif t == "float32":
            b.write(struct.pack("<f", v))
    return b.getvalue()


class Coordinator:
    def __init__(self, args):
        self.args = args
        self.recorder = Recorder(args.record, args.record_limit)
        self.behaviour = Behaviour(args.behaviour)
        self.udp = None
        self.raw_registrations = []
        self.listen_address = args.listen_address
        if self.listen_address is None:
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.udp.bind(("127.0.0.1", 0))
            port = self.udp.getsockname()[1]
            self.listen_address = json.dumps({"host": "127.0.0.1", "port": port})
            threading.Thread(target=self.read_datagrams, daemon=True).start()
        self.default_replies = {
            "get_version": ["test-coordinator 1.0"],
            "register_new_camera": [-1],
            "get_and_clear_commands": ["{}"],
            "set_image": [],
            "log_message": [],
            "get_listen_address": [self.listen_address],
        }

    def read_datagrams(self):
        while True:
            data = self.udp.recv(65536)
            self.recorder.write({"event": "datagram", "len": len(data),
                                 "hex": binascii.hexlify(data).decode()})

    def record_call(self, name, layout, n, header, body):
        rec = {"event": "call", "service": name, "n": n, "t": time.time(), "header": dict(header or {}),
               "len": len(body), "sha256": hashlib.sha256(body).hexdigest()}
        if len(body) <= HEX_LIMIT:
            rec["hex"] = binascii.hexlify(body).decode()
        try:
            rec["fields"] = decode_fields(layout, body)
        except (ValueError, struct.error) as e:
            rec["decode_error"] = str(e)
        self.recorder.write(rec)

    def handler(self, name, layout_in, layout_out, service_class):
        def handle(request):
            n, answer = self.behaviour.next_answer(name)
            self.record_call(name, layout_in, n, getattr(request, "_connection_header", {}), request.raw)
            answer = answer or {}
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            if "fail" in answer:
                raise rospy.ServiceException(answer["fail"])
            if "body_hex" in answer:
                body = binascii.unhexlify(answer["body_hex"])
            else:
                body = encode_fields(layout_out, answer.get("reply", self.default_replies[name]))
            return service_class._response_class(body)
        return handle

    def serve_raw(self, name, layout_in, full_name, type_name, md5sum):
        """Serves one service from a plain TCP socket: reads the caller's header and request as far
        as they come, records them, then sends the answer's raw bytes."""
        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        server.bind(("127.0.0.1", 0))
        server.listen(16)
        port = server.getsockname()[1]

        def read_exact(conn, n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    raise ValueError("closed")
                data += chunk
            return data

        def connection(conn):
            # The caller sends its header, waits for ours, then sends the request: so the header
            # is read first, the answer's bytes sent, and the request read afterwards.
            with conn:
                n, answer = self.behaviour.next_answer(name)
                answer = answer or {}
                header, body = {}, b""
                conn.settimeout(5.0)
                try:
                    hlen = struct.unpack("<I", read_exact(conn, 4))[0]
                    raw = read_exact(conn, hlen)
                    pos = 0
                    while pos + 4 <= len(raw):
                        flen = struct.unpack("<I", raw[pos:pos + 4])[0]
                        k, _, v = raw[pos + 4:pos + 4 + flen].decode("utf-8", "replace").partition("=")
                        header[k] = v
                        pos += 4 + flen
                except (ValueError, OSError, struct.error):
                    pass
                if answer.get("delay"):
                    time.sleep(float(answer["delay"]))
                try:
                    conn.sendall(binascii.unhexlify(answer.get("raw_hex", "")))
                    conn.settimeout(1.0)
                    blen = struct.unpack("<I", read_exact(conn, 4))[0]
                    body = read_exact(conn, blen)
                except (ValueError, OSError, struct.error):
                    pass
                self.record_call(name, layout_in, n, header, body)
                if answer.get("hold"):
                    time.sleep(float(answer["hold"]))

        def accept():
            while True:
                conn, _ = server.accept()
                threading.Thread(target=connection, args=(conn,), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        master = rosgraph.Master(rospy.get_name())
        master.registerService(full_name, "rosrpc://127.0.0.1:%d" % port, rospy.core.get_node_uri())
        self.raw_registrations.append((full_name, "rosrpc://127.0.0.1:%d" % port))

    def unregister_raw(self):
        master = rosgraph.Master(rospy.get_name())
        for name, uri in self.raw_registrations:
            try:
                master.unregisterService(name, uri)
            except Exception:  # the master may be gone already
                pass

    def start(self):
        rospy.init_node("brisca_corvane_test", anonymous=True, disable_signals=True)
        if self.args.register_delay:
            time.sleep(self.args.register_delay)
        only = set(self.args.only or [s[0] for s in SERVICES])
        raw = set(self.args.raw or [])
        self.services = []
        for name, type_name, md5sum, layout_in, layout_out in SERVICES:
            if name not in only:
                continue
            full_name = "/brisca_corvane/" + name
            if name in raw:
                self.serve_raw(name, layout_in, full_name, type_name, md5sum)
                continue
            cls = raw_service_class(type_name, md5sum)
            self.services.append(rospy.Service(full_name, cls, self.handler(name, layout_in, layout_out, cls)))
        ready = {"event": "ready"}
        if self.udp is not None:
            ready["udp_port"] = self.udp.getsockname()[1]
        self.recorder.write(ready)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--record", required=True)
    p.add_argument("--record-limit", type=int, default=0)
    p.add_argument("--behaviour")
    p.add_argument("--only", action="append")
    p.add_argument("--raw", action="append")
    p.add_argument("--register-delay", type=float, default=0.0)
    p.add_argument("--listen-address")
    args = p.parse_args(rospy.myargv(sys.argv)[1:])
    coordinator = Coordinator(args)
    # A test ends the coordinator with SIGTERM: leave the master's tables clean on the way out.
    signal.signal(signal.SIGTERM, lambda *_: rospy.signal_shutdown("terminated"))
    coordinator.start()
    # The services run on rospy's threads; stay until the test ends this process.
    while not rospy.is_shutdown():
        time.sleep(0.2)
    coordinator.unregister_raw()


if __name__ == "__main__":
    main()
