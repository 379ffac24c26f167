#!/usr/bin/python3
"""Starts orvale the way a user meets it, without a camera: a private ROS master on a free
loopback port, the test coordinator (testing/ros-coordinator/coordinator.py), and orvale on the
simulated camera (testing/sim-dc1394, moving bright and dark spots). Python 3 standard library
only.

From Python (import by path):

    sys.path.insert(0, "<repo>/testing/orvale-rig")
    import rig
    with rig.Rig("build", size="320x240", fps=50) as r:
        ...  # r.url, r.port, r.workdir, r.ros_master_uri, r.coordinator_record, r.sim_state_file,
             # r.orvale / r.coordinator / r.master (subprocess.Popen), r.log_path(name), r.kill(name)

With start_orvale=False the rig starts only the master and the coordinator; r.spawn_orvale(...)
then starts orvale runs of the test's own (each with a log of its own), e.g. runs that are
expected to end by themselves. A threading.Event given as stop= ends any start-up wait once it is
set, with RigInterrupted (a RigError).

Each orvale a rig starts joins the master as a node of its own name (r.node_name for r.orvale;
"__name:=" ahead of the options given for orvale, so that one among them wins), unless
own_node_names=False leaves it the program's default name. A run that ends without unregistering
stays registered at the master; a later run of the same name would make the master call
`shutdown` on the old run's address, which by then may belong to a node of another test.

The context is entered once orvale prints its "listening at" line; leaving it stops all three
(SIGTERM, then SIGKILL after a few seconds). Logs, the coordinator's record and the simulator's
state file live in a directory of the rig's own (r.dir); it is removed on leaving unless the
block raised or keep=True, and a kept one is named on standard error. r.finish(failed) does the
same for a rig started without the block.

From the shell (scripts/demo, Node tests, benches):

    rig.py --build DIR [--size WxH] [--fps N] [--coding C] [--workdir DIR] [--no-ros] [--json]
           [--own-node-name] [-- orvale options...]

From the shell orvale keeps its default node name (the demo's), unless --own-node-name gives it
one of its own as above (tests and benches).

With --json, one JSON line describes the running rig once orvale serves, and one more line
{"stopped": "<reason>"} follows when it stops. The rig runs until SIGINT/SIGTERM, until stdin
reaches EOF (--json only, so that a parent that dies takes it down), or until any of the three
processes ends; then it stops the others.
"""

import argparse
import ctypes
import itertools
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import xmlrpc.client

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COORDINATOR = os.path.join(ROOT, "testing", "ros-coordinator", "coordinator.py")
# rospy (which the coordinator uses) and rosmaster come from Debian's Python.
SYSTEM_PYTHON = "/usr/bin/python3"
NAMES = ("master", "coordinator", "orvale")
STOP_GRACE_S = 5.0
# How often a start-up step that keeps the rig waiting says so.
PROGRESS_EVERY_S = 5.0
# The coordinator's record starts afresh past this size, keeping the previous part beside it.
RECORD_LIMIT = 32 * 1024 * 1024
# Tries at starting the ROS master, each on another free port.
MASTER_TRIES = 5
# The lines with which orvale says where its page is: the second when it opens a browser on it.
PAGE_LINES = ("listening at {url}", "Opening browser at {url}")
# What rosmaster writes when its port was taken between the probe and its own bind.
PORT_TAKEN = "is already in use"


# The head of one of orvale's log lines, with its level: "Dec 15 07:11:41.384 WARN ...".
LOG_LEVEL = re.compile(r"^[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d\.\d{3} (TRCE|DEBG|INFO|WARN|ERRO|CRIT) ")


class RigError(RuntimeError):
    pass


class RigInterrupted(RigError):
    """The rig was asked to stop (its stop event set) while a start-up step kept it waiting."""

    def __init__(self, what):
        super().__init__(f"stopped while waiting for {what}")
        self.what = what


def _ports_outside_ephemeral_range():
    """The ports from 20000 up that the kernel never hands out on its own (for a connect or a
    bind to port 0), or None when that range leaves too few of them."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
    except (OSError, ValueError):
        return None
    ports = [*range(20000, min(low, 65536)), *range(max(high + 1, 20000), 65536)]
    return ports if len(ports) >= 1000 else None


_PORT_CHOICE = random.SystemRandom()

_NODE_NUMBERS = itertools.count(1)


def own_node_name():
    """A ROS node name that no other orvale start takes: this process's id and a count. Masters
    are private to a rig, and a rig lives no longer than the process that started it."""
    return f"orvale_test_{os.getpid()}_{next(_NODE_NUMBERS)}"


def _reserve(port):
    """Binds a loopback socket to `port` (0: any) and, when that works, leaves one connection's
    end on the port in TIME_WAIT for the next minute; returns the port, or None when it is not
    free. The bind is made without SO_REUSEADDR, so it fails while anything holds the port, a
    connection's TIME_WAIT included: another pick in the next minute passes it over, while the
    server the port is for, which binds with SO_REUSEADDR as servers do, gets it."""
    with socket.socket() as listener:
        try:
            listener.bind(("127.0.0.1", port))
        except OSError:
            return None
        port = listener.getsockname()[1]
        try:
            # The accepted end inherits SO_REUSEADDR, which the server's bind needs of it; it
            # closes first, so it is the end that waits in TIME_WAIT.
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.listen(1)
            with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
                accepted, _ = listener.accept()
                accepted.close()
        except OSError:
            pass  # the port is free still, only not kept from other picks
        return port


def free_port():
    """A loopback TCP port that was free a moment ago, for a server started a moment later.
    Meanwhile every test beside this one opens connections and picks ports of its own, so the port
    is drawn from outside the range the kernel hands out for connections when it can, and kept
    from other picks for a minute (see _reserve)."""
    ports = _ports_outside_ephemeral_range()
    for _ in range(200 if ports else 0):
        port = _reserve(_PORT_CHOICE.choice(ports))
        if port is not None:
            return port
    port = _reserve(0)
    if port is None:
        raise OSError("no free loopback port")
    return port


class _TimedTransport(xmlrpc.client.Transport):
    """XML-RPC over HTTP with a deadline on each call: whatever holds the master's port may
    accept a connection and never answer."""

    def __init__(self, timeout):
        super().__init__()
        self.timeout = timeout

    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = self.timeout
        return conn


def _die_with_parent():
    """Runs in the child before exec: SIGTERM when the process that started it ends."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except OSError:
        pass


def _has_option(args, name):
    return any(a == name or a.startswith(name + "=") for a in args)


def _option_value(args, name):
    """The value of the last `name VALUE` or `name=VALUE` in args, or None."""
    value = None
    for i, a in enumerate(args):
        if a == name and i + 1 < len(args):
            value = args[i + 1]
        elif a.startswith(name + "="):
            value = a[len(name) + 1:]
    return value


def _port_of(address):
    """The port of a "host:port" text, or None when it has none."""
    try:
        return int(address.rsplit(":", 1)[1])
    except (IndexError, ValueError):
        return None


def whole_lines(f):
    """The lines of an open file that another process may still be appending to, each without its
    newline, up to the last newline. A last line without its end is still being written: it and
    whatever follows it are left for a later read, which finds the line whole."""
    data = f.read()
    return data[:data.rfind(b"\n") + 1].decode("utf-8").split("\n")[:-1]


def _open_if_there(path):
    try:
        return open(path, "rb")
    except FileNotFoundError:
        return None


def _still_names(path, f):
    """Whether `path` still names the file open as `f`."""
    try:
        named, held = os.stat(path), os.fstat(f.fileno())
    except FileNotFoundError:
        return False
    return (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino)


def json_records(path, tries=100):
    """Every whole record of a JSON-lines file that another process is still writing and that
    starts afresh past a size limit (the writer moves PATH to PATH.1, then opens a new PATH):
    PATH.1's records, then PATH's, each once and in order. Both files are open before either is
    read, PATH first; were PATH moved between the two opens, PATH.1 would be the part just opened
    as PATH and the part before it would be lost, so both are opened again."""
    for _ in range(tries):
        current = _open_if_there(path)
        older = _open_if_there(path + ".1")
        try:
            if current is None or _still_names(path, current):
                return [json.loads(line) for f in (older, current) if f is not None for line in whole_lines(f)]
        finally:
            for f in (older, current):
                if f is not None:
                    f.close()
    raise RigError(f"{path} kept starting afresh while it was read")


class Rig:
    def __init__(self, build_dir, size="1280x1024", fps=100, coding="MONO8", workdir=None, ros=True,
                 orvale_args=(), env=None, coordinator_args=(), keep=False, start_timeout=120, start_orvale=True,
                 progress=None, record_limit=RECORD_LIMIT, stop=None, own_node_names=True):
        self.build_dir = os.path.abspath(build_dir)
        self.size, self.fps, self.coding = size, fps, coding
        self.ros = ros
        self.orvale_args = list(orvale_args)
        self.extra_env = dict(env or {})
        self.coordinator_args = list(coordinator_args)
        self.keep = keep
        self.start_timeout = start_timeout
        self.start_orvale = start_orvale
        self._ros_env_values = {}
        # Called with a line of text while a start-up step keeps the rig waiting.
        self.progress = progress
        self.record_limit = record_limit
        self.own_node_names = own_node_names
        # The ROS node name of the rig's own orvale (r.orvale), unless the program's default.
        self.node_name = None
        # A threading.Event that, once set, ends any start-up wait with RigInterrupted: a Ctrl-C
        # reaches the three processes too, so a process that ends then was stopped, not failed.
        self.stop_event = stop
        self.program = os.path.join(self.build_dir, "orvale")
        self.sim_library = os.path.join(self.build_dir, "testing", "sim-dc1394", "libsim_dc1394.so")

        self.dir = None
        self._own_workdir = workdir is None
        self.workdir = os.path.abspath(workdir) if workdir else None
        self.port = None
        self.url = None
        self.ros_master_uri = None
        self.coordinator_record = None
        self.sim_state_file = None
        self.master = self.coordinator = self.orvale = None
        self._logs = {}
        # The process writing each log, by the log's name.
        self._processes = {}
        self._stopped = False

    # ---- lifetime ----

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            self._report_kept()
            raise
        return self

    def __exit__(self, exc_type, exc, tb):
        self.finish(failed=exc_type is not None)
        return False

    def finish(self, failed):
        """Stops the three; then removes the rig's directory, or, after a failure, keeps it and
        says where it is."""
        self.stop()
        if failed:
            self._report_kept()
        else:
            self.cleanup()

    def start(self):
        for f in (self.program, self.sim_library):
            if not os.path.exists(f):
                raise RigError(f"{f} is missing: build first (bash scripts/build.sh)")
        if self.ros and shutil.which("rosmaster") is None:
            raise RigError("rosmaster is missing: run 'bash scripts/setup.sh' first")
        self.dir = tempfile.mkdtemp(prefix="orvale-rig-")
        if self.workdir is None:
            self.workdir = os.path.join(self.dir, "work")
        os.makedirs(self.workdir, exist_ok=True)
        self.sim_state_file = os.path.join(self.dir, "sim-state.json")
        for name in NAMES:
            self._logs[name] = os.path.join(self.dir, name + ".log")

        ros_env = self._ros_env()
        self._ros_env_values = ros_env
        if self.ros:
            self._start_master(ros_env)
            self._start_coordinator(ros_env)
        if self.start_orvale:
            self._start_orvale(ros_env)

    def _ros_env(self):
        env = {"ROS_HOME": os.path.join(self.dir, "ros"), "ROS_LOG_DIR": os.path.join(self.dir, "ros", "log"),
               "ROS_IP": "127.0.0.1"}
        os.makedirs(env["ROS_LOG_DIR"], exist_ok=True)
        if self.ros:
            self.ros_master_uri = f"http://127.0.0.1:{free_port()}"
            env["ROS_MASTER_URI"] = self.ros_master_uri
        return env

    @staticmethod
    def _environment(*layers):
        env = dict(os.environ)
        for name in ("ROS_HOSTNAME", "ROS_NAMESPACE", "ROS_MASTER_URI"):
            env.pop(name, None)
        for layer in layers:
            for k, v in layer.items():
                if v is None:
                    env.pop(k, None)
                else:
                    env[k] = str(v)
        return env

    def _spawn(self, name, argv, env, cwd=None):
        log = open(self._logs[name], "ab")
        try:
            p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 preexec_fn=_die_with_parent)
        finally:
            log.close()
        setattr(self, name, p)
        self._processes[name] = p
        return p

    def _interrupted(self):
        return self.stop_event is not None and self.stop_event.is_set()

    def _wait(self, name, ready, what, failed=None):
        """Waits until ready() holds. Raises RigInterrupted once the stop event is set, and
        RigError when the process ends, when failed() gives a reason, or after start_timeout;
        says every few seconds that it is still waiting."""
        start = time.monotonic()
        end = start + self.start_timeout
        next_note = start + PROGRESS_EVERY_S
        p = getattr(self, name)
        while time.monotonic() < end:
            if self._interrupted():
                raise RigInterrupted(what)
            if ready():
                return
            if p.poll() is not None:
                # The signal that stopped the process may have been handled only now.
                if self._interrupted():
                    raise RigInterrupted(what)
                raise RigError(f"{name} ended (status {p.returncode}) while waiting for {what}:\n{self.log_tail(name)}")
            reason = failed() if failed else None
            if reason:
                raise RigError(reason)
            now = time.monotonic()
            if self.progress and now >= next_note:
                self.progress(f"rig: still waiting for {what} ({now - start:.0f} s of {self.start_timeout:.0f} s)")
                next_note = now + PROGRESS_EVERY_S
            time.sleep(0.05)
        raise RigError(f"timed out waiting for {what}:\n{self.log_tail(name)}")

    def _start_master(self, ros_env):
        """Starts rosmaster on a free port. The port is probed before rosmaster binds it, so
        another process may take it meanwhile: rosmaster then says so in its log but keeps
        running without serving. Such a master is stopped and another port tried."""
        for attempt in range(1, MASTER_TRIES + 1):
            port = self.ros_master_uri.rsplit(":", 1)[1]
            ros_log = os.path.join(ros_env["ROS_LOG_DIR"], "master.log")
            skip = os.path.getsize(ros_log) if os.path.exists(ros_log) else 0
            skip_own = len(self._read_log("master"))
            self._spawn("master", ["rosmaster", "--core", "-p", port], self._environment(ros_env))

            def answers():
                # The master that answers must be this one: the port may belong to another.
                try:
                    master = xmlrpc.client.ServerProxy(self.ros_master_uri, transport=_TimedTransport(2.0))
                    code, _, pid = master.getPid("/orvale_rig")
                    return code == 1 and pid == self.master.pid
                except (OSError, xmlrpc.client.Error, ValueError):
                    return False

            def port_taken():
                said = self._read_log("master")[skip_own:]
                try:
                    with open(ros_log, "rb") as f:
                        f.seek(skip)
                        said += f.read().decode("utf-8", "replace")
                except OSError:
                    pass
                return f"port {port} taken" if PORT_TAKEN in said else None

            try:
                self._wait("master", answers, f"the ROS master at {self.ros_master_uri}", failed=port_taken)
                return
            except RigInterrupted:
                raise
            except RigError as e:
                if port_taken() is None or attempt == MASTER_TRIES:
                    raise
                self._end("master")
                self.ros_master_uri = f"http://127.0.0.1:{free_port()}"
                ros_env["ROS_MASTER_URI"] = self.ros_master_uri
                note = f"rig: the ROS master's {e}; trying {self.ros_master_uri}"
                with open(self._logs["master"], "a", encoding="utf-8") as f:
                    f.write(note + "\n")
                if self.progress:
                    self.progress(note)

    def _coordinator_command(self):
        limit = ["--record-limit", str(self.record_limit)] if self.record_limit else []
        return [SYSTEM_PYTHON, COORDINATOR, "--record", self.coordinator_record, *limit, *self.coordinator_args]

    def _start_coordinator(self, ros_env):
        self.coordinator_record = os.path.join(self.dir, "coordinator.jsonl")
        self._spawn("coordinator", self._coordinator_command(), self._environment(ros_env))

        def registered():
            return any(r.get("event") == "ready" for r in self.coordinator_records())
        self._wait("coordinator", registered, "the coordinator's services")

    def _orvale_env_args(self, ros_env, extra_env=None, addr=None, node_name=None):
        sim = {"LD_PRELOAD": self.sim_library, "ORVALE_SIM_SIZE": self.size, "ORVALE_SIM_FPS": self.fps,
               "ORVALE_SIM_CODING": self.coding, "ORVALE_SIM_STATE_FILE": self.sim_state_file,
               # Nothing reads the simulator's call log out of the process; its text would grow
               # for minutes with every frame and show up as the program's memory.
               "ORVALE_SIM_CALL_LOG": "off",
               "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))}
        defaults = {"DISABLE_VERSION_CHECK": "1"}
        env = self._environment(defaults, ros_env, sim, self.extra_env, extra_env or {})
        # An address among the options given for orvale wins over the rig's own choice.
        args = [self.program]
        if node_name:
            args.append("__name:=" + node_name)
        if not _has_option(self.orvale_args, "--http-server-addr"):
            args += ["--http-server-addr", addr or f"127.0.0.1:{self.port}"]
        if not _has_option(self.orvale_args, "--csv-save-dir"):
            args += ["--csv-save-dir", self.workdir]
        args += self.orvale_args
        return env, args

    def _choose_address(self, addr=None):
        """Sets the port and page address orvale will serve: the one among the options given for
        orvale, else `addr` ("host:port"), else a new free loopback port."""
        chosen = _option_value(self.orvale_args, "--http-server-addr") or addr
        if chosen is not None:
            self.port = _port_of(chosen)
            self.url = f"http://{chosen}/"
        else:
            self.port = free_port()
            self.url = f"http://127.0.0.1:{self.port}/"

    def _start_orvale(self, ros_env):
        self._choose_address()
        self.node_name = own_node_name() if self.own_node_names else None
        env, args = self._orvale_env_args(ros_env, node_name=self.node_name)
        self._spawn("orvale", args, env, cwd=self.workdir)
        lines = [form.format(url=self.url) for form in PAGE_LINES]
        self._wait("orvale", lambda: any(line in self._read_log("orvale") for line in lines), "orvale's page")

    def spawn_orvale(self, name, extra_args=(), env=None, addr=None, preexec=None):
        """Starts one more orvale with the rig's environment and options, then `extra_args`, and
        `env` over the environment (None removes a variable). It serves on a new free loopback
        port unless `addr` gives the --http-server-addr text. Its output goes to log `name`
        (r.log(name)). `preexec` runs in the child before exec (e.g. to ignore a signal). Returns
        its Popen at once; the caller waits for it or ends it."""
        self._choose_address(addr)
        node_name = own_node_name() if self.own_node_names else None
        run_env, args = self._orvale_env_args(self._ros_env_values, env, addr, node_name)
        self._logs[name] = os.path.join(self.dir, name + ".log")
        def before_exec():
            _die_with_parent()
            if preexec:
                preexec()
        log = open(self._logs[name], "ab")
        try:
            p = subprocess.Popen(args + list(extra_args), env=run_env, cwd=self.workdir, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, preexec_fn=before_exec)
        finally:
            log.close()
        self._processes[name] = p
        return p

    def restart_coordinator(self):
        """Starts the coordinator again (after r.kill("coordinator")) and waits for its services.
        Its record goes on in the same file."""
        readies = sum(1 for r in self.coordinator_records() if r.get("event") == "ready")
        self._spawn("coordinator", self._coordinator_command(), self._environment(self._ros_env_values))

        def registered():
            return sum(1 for r in self.coordinator_records() if r.get("event") == "ready") > readies
        self._wait("coordinator", registered, "the coordinator's services")

    def ros_env(self):
        """The environment a further ROS process (a test's peer) needs to join this rig's master."""
        env = dict(os.environ)
        for name in ("ROS_HOSTNAME", "ROS_NAMESPACE"):
            env.pop(name, None)
        env.update({"ROS_MASTER_URI": self.ros_master_uri, "ROS_IP": "127.0.0.1",
                    "ROS_HOME": os.path.join(self.dir, "ros"), "ROS_LOG_DIR": os.path.join(self.dir, "ros", "log")})
        return env

    def kill(self, name):
        """Ends one of the three now (SIGKILL), as a crash would."""
        p = getattr(self, name)
        if p is not None and p.poll() is None:
            p.kill()
            p.wait()

    def ended(self):
        """The name and status of the first of the three found ended, or None."""
        for name in NAMES:
            p = getattr(self, name)
            if p is not None and p.poll() is not None:
                return name, p.returncode
        return None

    def stop(self):
        """Stops orvale, then the coordinator, then the master: SIGTERM, SIGKILL after a grace."""
        if self._stopped:
            return
        self._stopped = True
        for name in reversed(NAMES):
            self._end(name)

    def _end(self, name):
        p = getattr(self, name)
        if p is None or p.poll() is not None:
            return
        p.terminate()
        try:
            p.wait(timeout=STOP_GRACE_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def cleanup(self):
        if self.keep or self.dir is None:
            return
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def _report_kept(self):
        if self.dir:
            print(f"rig: logs kept in {self.dir}", file=sys.stderr)

    # ---- what the processes left ----

    def log_path(self, name):
        return self._logs[name]

    def _read_log(self, name):
        try:
            with open(self._logs[name], "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def log(self, name):
        """The log of one process so far. While the process runs, its whole lines only: a last
        line without its end is still being written, and a later call has it whole."""
        p = self._processes.get(name)
        # Asked before the read: a process that had ended by then has written all it will.
        running = p is not None and p.poll() is None
        text = self._read_log(name)
        return text[:text.rfind("\n") + 1] if running else text

    def log_tail(self, name, lines=30):
        return "\n".join(self._read_log(name).splitlines()[-lines:])

    def coordinator_records(self):
        """Every whole record of the coordinator's record so far, parsed, in the order written: the
        part it set aside when the record reached its size limit, then the current one. A record
        still being written is left for a later call."""
        return json_records(self.coordinator_record) if self.coordinator_record else []

    def size_on_disk(self):
        """Bytes held by the files under the rig's directory."""
        total = 0
        for base, _, files in os.walk(self.dir or ""):
            for name in files:
                try:
                    total += os.lstat(os.path.join(base, name)).st_size
                except OSError:
                    pass
        return total

    def follow_log(self, name, write, stop, poll_s=0.1):
        """Passes each warning and error that process `name` logs (with the lines that
        continue it, and the simulated camera's own complaints) to write(line) as it comes,
        until stop (a threading.Event) is set; then passes what is left and returns."""
        path = self._logs[name]
        pos, rest, passing = 0, b"", False
        while True:
            ending = stop.is_set()
            try:
                with open(path, "rb") as f:
                    f.seek(pos)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            pos += len(chunk)
            rest += chunk
            *complete, rest = rest.split(b"\n")
            for raw in complete:
                line = raw.decode("utf-8", "replace")
                level = LOG_LEVEL.match(line)
                if level:
                    passing = level.group(1) in ("WARN", "ERRO", "CRIT")
                if passing or line.startswith("orvale-sim: "):
                    write(line)
            if ending:
                return
            stop.wait(poll_s)

    def describe(self):
        return {"url": self.url, "port": self.port, "workdir": self.workdir, "ros_master_uri": self.ros_master_uri,
                "coordinator_record": self.coordinator_record, "sim_state_file": self.sim_state_file,
                "pids": {n: getattr(self, n).pid for n in NAMES if getattr(self, n) is not None},
                "logs": {n: self._logs[n] for n in NAMES if getattr(self, n) is not None}}


def main(argv=None):
    p = argparse.ArgumentParser(description="A ROS master, the test coordinator and orvale on the simulated camera.")
    p.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory (default: build)")
    p.add_argument("--size", default="1280x1024", help="image size WxH (default 1280x1024)")
    p.add_argument("--fps", default="100", help="frames per second (default 100)")
    p.add_argument("--coding", default="MONO8", help="pixel coding, e.g. MONO8, RAW8_RGGB (default MONO8)")
    p.add_argument("--workdir", help="orvale's working directory (recordings and CSV files)")
    p.add_argument("--no-ros", action="store_true", help="no ROS master and no coordinator")
    p.add_argument("--json", action="store_true", help="machine-readable lines on stdout; stop at stdin EOF")
    p.add_argument("--own-node-name", action="store_true",
                   help="a ROS node name of orvale's own instead of its default (for tests)")
    p.add_argument("orvale_args", nargs=argparse.REMAINDER, help="-- then options for orvale")
    a = p.parse_args(argv)
    extra = a.orvale_args[1:] if a.orvale_args[:1] == ["--"] else a.orvale_args

    stop = threading.Event()
    reason = ["interrupted"]

    def on_signal(signum, _frame):
        reason[0] = "interrupted" if signum == signal.SIGINT else "terminated"
        stop.set()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    def note(line):
        print(line, file=sys.stderr, flush=True)

    r = Rig(a.build, size=a.size, fps=a.fps, coding=a.coding, workdir=a.workdir, ros=not a.no_ros,
            orvale_args=extra, keep=True, progress=None if a.json else note, stop=stop,
            own_node_names=a.own_node_name)
    try:
        r.start()
    except RigInterrupted as e:
        # A Ctrl-C in the terminal reaches the three processes as well: what ended did so
        # because it was asked to, which is no failure to report.
        r.stop()
        said = f"{reason[0]} while waiting for {e.what}"
        if a.json:
            print(json.dumps({"stopped": said}), flush=True)
        else:
            print(f"rig: {said}; stopped")
            say_where_it_stays(r, a.workdir)
        return 0
    except (RigError, OSError) as e:
        r.stop()
        print(f"rig: {e}", file=sys.stderr)
        if r.dir:
            print(f"rig: logs are in {r.dir}", file=sys.stderr)
        if a.json:
            print(json.dumps({"stopped": f"start-up failed: {e}"}), flush=True)
        return 1

    follower = None
    follow_stop = threading.Event()
    if a.json:
        print(json.dumps(r.describe()), flush=True)

        def watch_stdin():
            while sys.stdin.buffer.read(65536):
                pass
            reason[0] = "stdin closed"
            stop.set()
        threading.Thread(target=watch_stdin, daemon=True).start()
    else:
        ros = f"; ROS master {r.ros_master_uri}" if r.ros_master_uri else ""
        print(f"rig: simulated camera {a.size} {a.coding} at {a.fps} frames/s{ros}")
        print(f"rig: open {r.url} in a browser (Ctrl-C stops everything)")
        print(f"rig: logs go to {r.dir}; recordings and CSV files to {r.workdir}")
        print(f"rig: orvale's warnings and errors show here as they happen; its whole log is {r.log_path('orvale')}",
              flush=True)
        follower = threading.Thread(target=r.follow_log, args=("orvale", note, follow_stop), daemon=True)
        follower.start()

    status = 0
    while not stop.wait(0.1):
        e = r.ended()
        if e:
            name, code = e
            reason[0] = f"{name} ended (status {code})"
            status = 1
            if not a.json:
                print(f"rig: {name} ended (status {code}); stopping the others", file=sys.stderr)
                print(r.log_tail(name, 5), file=sys.stderr)
            break
    r.stop()
    if follower:
        follow_stop.set()
        follower.join(timeout=5)
    if a.json:
        print(json.dumps({"stopped": reason[0]}), flush=True)
    else:
        # The rig's directory stays for a look at what the run left: nothing removes it later.
        print(f"rig: stopped ({reason[0]})")
        say_where_it_stays(r, a.workdir)
    return status


def say_where_it_stays(r, given_workdir):
    """Names the rig's directory, which stays for a look at what the run left, and its size."""
    held = "logs" if given_workdir else f"logs; recordings and CSV files in {os.path.relpath(r.workdir, r.dir)}/"
    print(f"rig: {r.dir} ({held}) holds {human_size(r.size_on_disk())} and stays: remove it with 'rm -r {r.dir}'",
          flush=True)


def human_size(n):
    """A byte count for people: bytes, KiB, MiB or GiB."""
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return f"{n} {unit}" if unit == "bytes" else f"{n:.1f} {unit}"
        n /= 1024
    return f"{n:.1f} TiB"


if __name__ == "__main__":
    sys.exit(main())
