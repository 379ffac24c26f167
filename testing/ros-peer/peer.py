#!/usr/bin/python3
"""A ROS peer for the tracker's ROS-side tests: publishes raw message bodies, subscribes and writes
what arrives, or calls a service with a raw request. Every message is handled as its raw bytes
under a type name and md5 sum given on the command line, so tests choose every byte.

Run with /usr/bin/python3 (rospy lives there). Subcommands:
  publish   --topic T --type TY --md5 M --hex H [--hex H ...] [--wait S] [--linger S] [--unchecked]
            waits up to S seconds for a subscriber, publishes each body in order, stays LINGER s;
            with --unchecked it serves every subscriber whatever md5 sum that asks for, as a
            publisher that does not check (rospy's own check would refuse a mismatch)
  subscribe --topic T --type TY --md5 M --count N --timeout S --out PATH
            writes {"hex": ...} per message to PATH (one JSON line each) until N arrived or S passed;
            with --count-only, one line {"count": n, "first": t, "last": t} (arrival times, seconds)
  call      --service S --type TY --md5 M --hex H
            prints {"ok": true, "hex": <reply body>} or {"ok": false, "error": <text>}
"""

import argparse
import binascii
import json
import os
import sys
import threading
import time
import warnings

import rospy

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ros-raw"))
from raw_ros import raw_message_class, raw_service_class  # noqa: E402


def serve_every_subscriber(md5sum):
    """Makes rospy's publishers take any subscriber: the subscriber's md5 sum is replaced by the
    publisher's before rospy compares them. Must run before the node starts."""
    from rospy.impl.tcpros_pubsub import TCPROSHandler

    checked = TCPROSHandler.topic_connection_handler

    def unchecked(self, sock, client_addr, header):
        return checked(self, sock, client_addr, dict(header, md5sum=md5sum))

    TCPROSHandler.topic_connection_handler = unchecked


def publish(args):
    cls = raw_message_class(args.type, args.md5)
    # Without a queue, publish() writes the body to every connection before it returns: what
    # reaches a subscriber does not hang on a queue's thread running within the linger.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        pub = rospy.Publisher(args.topic, cls, queue_size=None)
    deadline = time.time() + args.wait
    while pub.get_num_connections() == 0 and time.time() < deadline:
        time.sleep(0.05)
    for h in args.hex:
        pub.publish(cls(binascii.unhexlify(h)))
        time.sleep(0.05)
    time.sleep(args.linger)


def subscribe(args):
    cls = raw_message_class(args.type, args.md5)
    # One (arrival time, hex body) record per message, made whole before it is stored under the
    # lock; the main loop counts and writes the same records, so every counted message is there.
    arrivals = []
    enough = threading.Condition()

    def on_message(msg):
        arrived = time.time()
        record = (arrived, None if args.count_only else binascii.hexlify(msg.raw).decode())
        with enough:
            arrivals.append(record)
            enough.notify_all()

    rospy.Subscriber(args.topic, cls, on_message)
    deadline = time.time() + args.timeout
    with enough:
        while len(arrivals) < args.count and time.time() < deadline:
            enough.wait(max(0.0, min(0.1, deadline - time.time())))
        kept = list(arrivals)
    with open(args.out + ".tmp", "w") as f:
        if args.count_only:
            f.write(json.dumps({"count": len(kept), "first": kept[0][0] if kept else 0,
                                "last": kept[-1][0] if kept else 0}) + "\n")
        else:
            for _, h in kept[: args.count]:
                f.write(json.dumps({"hex": h}) + "\n")
    os.rename(args.out + ".tmp", args.out)


def call(args):
    service_class = raw_service_class(args.type, args.md5)
    rospy.wait_for_service(args.service, timeout=20)
    proxy = rospy.ServiceProxy(args.service, service_class)
    try:
        reply = proxy(service_class._request_class(binascii.unhexlify(args.hex)))
        print(json.dumps({"ok": True, "hex": binascii.hexlify(reply.raw).decode()}))
    except Exception as e:  # rospy's failure reply, with the server's text
        print(json.dumps({"ok": False, "error": str(e)}))


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    pp = sub.add_parser("publish")
    pp.add_argument("--topic", required=True)
    pp.add_argument("--type", required=True)
    pp.add_argument("--md5", required=True)
    pp.add_argument("--hex", action="append", default=[])
    pp.add_argument("--wait", type=float, default=10)
    pp.add_argument("--linger", type=float, default=1)
    pp.add_argument("--unchecked", action="store_true")
    ps = sub.add_parser("subscribe")
    ps.add_argument("--topic", required=True)
    ps.add_argument("--type", required=True)
    ps.add_argument("--md5", required=True)
    ps.add_argument("--count", type=int, default=1)
    ps.add_argument("--timeout", type=float, default=20)
    ps.add_argument("--out", required=True)
    ps.add_argument("--count-only", action="store_true")
    pc = sub.add_parser("call")
    pc.add_argument("--service", required=True)
    pc.add_argument("--type", required=True)
    pc.add_argument("--md5", required=True)
    pc.add_argument("--hex", required=True)
    args = p.parse_args()
    if args.cmd == "publish" and args.unchecked:
        serve_every_subscriber(args.md5)
    rospy.init_node("orvale_test_peer", anonymous=True, disable_signals=True)
    {"publish": publish, "subscribe": subscribe, "call": call}[args.cmd](args)
    rospy.signal_shutdown("done")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
