"""Shared machinery of the live tests: namespaces bound in a private folder, lumod running in a
namespace of the test's own, lumoctl, and a client of the control protocol written from
docs/protocol.md alone (so that the page is checked by a reader independent of liblumo).

How namespaces are made: the test creates a temporary folder, bind-mounts it onto itself and
makes the mount private (as `ip netns` does with /run/netns), then binds each new namespace
into it with `unshare --net=FOLDER/NAME`, and enters it with `nsenter --net=FOLDER/NAME`.
Nothing touches /run/netns, so the tests neither see nor disturb the machine's namespaces.
Everything is undone by World.close(), which the tests call from `finally`.
"""

import ctypes
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback

BUILD_DIR = os.environ.get("LUMO_BUILD_DIR", os.path.join(os.path.dirname(__file__), "../../build"))
LUMOD = os.path.join(BUILD_DIR, "src/tools/lumod")
LUMOCTL = os.path.join(BUILD_DIR, "src/tools/lumoctl")
AGENT = os.path.join(BUILD_DIR, "src/agent/lumo-agent")
HERE = os.path.dirname(os.path.abspath(__file__))

SKIP = 77  # ctest's SKIP_RETURN_CODE for these tests

# Drops every capability (CAP_NET_ADMIN included) for the command that follows, staying uid 0.
DROP_CAPS = ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"]

# ---- protocol constants (docs/protocol.md) ----
NLMSG_NOOP, NLMSG_ERROR, NLMSG_DONE = 1, 2, 3
NLM_F_REQUEST, NLM_F_MULTI, NLM_F_ACK, NLM_F_DUMP = 0x1, 0x2, 0x4, 0x300
HDR = struct.Struct("=IHHII")
MAX_BUFFER = 65536
OP_JOIN, OP_LEAVE, OP_STATUS = 1, 2, 3
MSG_TX_SET_PACKET, MSG_TX_DELETE_PACKET, MSG_TX_STATS = 16, 17, 18
MSG_RX_SET_SESSION, MSG_RX_DELETE_SESSION = 20, 21
MSG_SYNC, MSG_SET_DEBUG_LEVEL, MSG_TX_PATH_READY = 26, 28, 29
MSG_MODULE_STATS, MSG_SET_SESSION_STATS_INTERVAL = 30, 31
STATUS_FIELDS = ("version", "hz", "shmem_stats_enabled", "wheel_cpus", "wheel_mask",
                 "num_tx_wheels", "online_cpus", "pid", "namespace_id", "vrf_present",
                 "num_vrfs", "endpoint_error")

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def require_root():
    if os.geteuid() != 0:
        print("skipped: live tests need root")
        sys.exit(SKIP)
    for tool in ("unshare", "nsenter", "setpriv", "mount", "umount"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing")
            sys.exit(SKIP)


def main(tests):
    """Runs the test functions in order; prints each result; exit 1 if any failed."""
    require_root()
    failed = 0
    for t in tests:
        print(f"--- {t.__name__}", flush=True)
        try:
            t()
            print(f"ok  {t.__name__}", flush=True)
        except Exception:
            failed += 1
            traceback.print_exc()
            print(f"FAIL {t.__name__}", flush=True)
    sys.exit(1 if failed else 0)


def wait_until(predicate, timeout_s, step_s=0.02):
    """Polls predicate until it is true (returns its value) or timeout_s passes (returns it)."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step_s)


# ---- the protocol, from docs/protocol.md ----

def message(mtype, flags, seq, pid, payload=b""):
    """One message, padded to 4 bytes."""
    raw = HDR.pack(HDR.size + len(payload), mtype, flags, seq, pid) + payload
    return raw + b"\0" * (-len(raw) % 4)


def split(buf):
    """The messages of a buffer as (len, type, flags, seq, pid, payload)."""
    out, off = [], 0
    while off < len(buf):
        if len(buf) - off < HDR.size:
            raise ValueError(f"trailing {len(buf) - off} bytes")
        length, mtype, flags, seq, pid = HDR.unpack_from(buf, off)
        if length < HDR.size or off + length > len(buf):
            raise ValueError(f"bad nlmsg_len {length}")
        out.append((length, mtype, flags, seq, pid, buf[off + HDR.size:off + length]))
        off += (length + 3) & ~3
    return out


def debug_level_payload(disc, level, clear_sessions=False):
    return struct.pack("=IIHH", disc, 1 if clear_sessions else 0, level, 0)


def in_netns(ns_path, fn):
    """fn() on a thread of its own that entered the namespace bound at ns_path, so that this
    process's namespace does not change; sockets fn creates belong to that namespace."""
    result = {}

    def run():
        fd = os.open(ns_path, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                result["error"] = OSError(ctypes.get_errno(), "setns " + ns_path)
                return
            result["value"] = fn()
        finally:
            os.close(fd)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


def socket_in_netns(ns_path):
    """A SEQPACKET socket created in the namespace bound at ns_path (or in ours for None)."""
    if ns_path is None:
        return socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    return in_netns(ns_path, lambda: socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET))


class Client:
    """An agent connection: server check, greeting, requests, acknowledgements, dumps."""

    def __init__(self, ns_path=None, control_name="lumo", trusted_uids=(0,), timeout_s=5.0):
        self.sock = socket_in_netns(ns_path)
        self.sock.settimeout(timeout_s)
        self.sock.connect(b"\0" + control_name.encode())
        self.server_pid, uid, _ = struct.unpack(
            "iII", self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        if uid not in trusted_uids:
            self.sock.close()
            raise PermissionError(f"endpoint served by uid {uid}")
        msgs = split(self.sock.recv(MAX_BUFFER))
        _, mtype, flags, seq, self.port, payload = msgs[0]
        assert (mtype, flags, seq) == (NLMSG_NOOP, 0, 0), msgs[0]
        assert self.port != 0
        assert struct.unpack("=I", payload) == (1,), payload
        self.seq = 0
        self.notifications = []

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def next_seq(self):
        self.seq += 1
        return self.seq

    def send(self, buf):
        self.sock.send(buf)

    def recv(self, timeout_s=None):
        """One buffer, or None when nothing came within timeout_s."""
        old = self.sock.gettimeout()
        if timeout_s is not None:
            self.sock.settimeout(timeout_s)
        try:
            return self.sock.recv(MAX_BUFFER)
        except (socket.timeout, BlockingIOError):
            return None
        finally:
            self.sock.settimeout(old)

    def answers(self, seq, until, timeout_s=5.0):
        """Messages answering seq, up to and including the first for which until(msg) holds.
        Notifications are kept aside."""
        got = []
        deadline = time.monotonic() + timeout_s
        while True:
            left = deadline - time.monotonic()
            buf = self.recv(max(left, 0.001))
            if buf is None:
                raise TimeoutError(f"no answer to seq {seq}; got {got}")
            if buf == b"":
                raise ConnectionResetError("lumod closed the connection")
            for m in split(buf):
                if m[3] == seq and m[4] == self.port and m[1] != 27:
                    got.append(m)
                    if until(m):
                        return got
                else:
                    self.notifications.append(m)

    @staticmethod
    def ack_error(msg):
        assert msg[1] == NLMSG_ERROR and len(msg[5]) == 20, msg
        return struct.unpack_from("=i", msg[5])[0]

    def request(self, mtype, payload=b"", flags=NLM_F_REQUEST | NLM_F_ACK):
        """Sends one message and returns the errno of its acknowledgement."""
        seq = self.next_seq()
        self.send(message(mtype, flags, seq, self.port, payload))
        return self.ack_error(self.answers(seq, lambda m: m[1] == NLMSG_ERROR)[-1])

    def transport(self, op, group, payload=None):
        """A transport request; returns the answer message."""
        seq = self.next_seq()
        if payload is None:
            payload = struct.pack("=II", op, group)
        self.send(message(NLMSG_NOOP, NLM_F_REQUEST, seq, self.port, payload))
        return self.answers(seq, lambda m: True)[-1]

    def join(self, group):
        return self.ack_error(self.transport(OP_JOIN, group))

    def leave(self, group):
        return self.ack_error(self.transport(OP_LEAVE, group))

    def status(self):
        m = self.transport(OP_STATUS, 0)
        assert m[1] == NLMSG_NOOP and m[0] == 80, m
        return dict(zip(STATUS_FIELDS, struct.unpack_from("=12I", m[5])))


# ---- namespaces, lumod, lumoctl ----

def vrf_answers(ns_path):
    """True when the namespace's endpoint answers a status request with its VRF present."""
    try:
        with Client(ns_path, timeout_s=1.0) as c:
            return c.status()["vrf_present"] == 1
    except OSError:
        return False


def run(argv, check=True, **kw):
    return subprocess.run(argv, check=check, capture_output=True, text=True, **kw)


class World:
    """A private namespace folder (served by lumod), a folder for the test's own namespaces,
    and the processes started in them. close() undoes all of it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="lumo-live-")
        self.served = os.path.join(self.root, "netns")   # lumod --netns-dir
        self.own = os.path.join(self.root, "own")        # namespaces lumod runs in
        self.mounts = []
        self.namespaces = []
        self.procs = []
        for d in (self.served, self.own):
            os.mkdir(d)
            run(["mount", "--bind", d, d])
            run(["mount", "--make-private", d])
            self.mounts.append(d)

    def add_netns(self, name, served=True):
        """A new namespace bound at FOLDER/name with lo up; returns its path."""
        path = os.path.join(self.served if served else self.own, name)
        open(path, "w").close()
        self.namespaces.append(path)
        run(["unshare", f"--net={path}", "ip", "link", "set", "lo", "up"])
        return path

    def remove_netns(self, path):
        # A lazy unmount, as `ip netns del` does: lumod may hold the file open.
        run(["umount", "--lazy", path])
        os.unlink(path)
        self.namespaces.remove(path)

    def spawn(self, ns_path, argv, log_path):
        """argv in the namespace at ns_path, its output appended to log_path (read it with
        log_of); close() kills it if it still runs."""
        log = open(log_path, "a+")
        proc = subprocess.Popen(["nsenter", f"--net={ns_path}", *argv], stdout=log,
                                stderr=subprocess.STDOUT)
        proc.log = log
        self.procs.append(proc)
        return proc

    def start_lumod(self, ns_path, *args, wait=True):
        """lumod in the namespace at ns_path serving the private folder; waits until its
        endpoint answers there."""
        proc = self.spawn(ns_path, [LUMOD, "--netns-dir", self.served, *args],
                          os.path.join(self.root, f"lumod-{len(self.procs)}.log"))
        if wait:
            def answers():
                if proc.poll() is not None:
                    raise AssertionError(f"lumod exited {proc.returncode}: {self.log_of(proc)}")
                try:
                    with Client(ns_path, timeout_s=1.0) as c:
                        return c.status()["vrf_present"] == 1
                except OSError:  # not listening yet, or not answering yet
                    return False
            assert wait_until(answers, 15.0), "lumod's endpoint never answered"
        return proc

    def start_refused(self, ns_path, *args, prefix=(), netns_dir=None):
        """lumod (under the command prefix, e.g. taskset or setpriv) in the namespace at
        ns_path, expected to give up on its own: its exit code and stderr."""
        argv = ["nsenter", f"--net={ns_path}", *prefix, LUMOD, "--netns-dir",
                netns_dir or self.served, *args]
        try:
            r = subprocess.run(argv, capture_output=True, text=True, timeout=20, cwd="/")
        except subprocess.TimeoutExpired:
            raise AssertionError(f"lumod {list(prefix)} {args} kept running")
        return r.returncode, r.stderr

    def start_agent(self, ns_path, config, status_socket):
        """lumo-agent in the namespace with its configuration; waits for its status socket.
        Every agent of the world logs to agent.log."""
        proc = self.spawn(ns_path, [AGENT, "--config", config],
                          os.path.join(self.root, "agent.log"))
        assert wait_until(lambda: proc.poll() is not None or os.path.exists(status_socket),
                          15.0)
        assert proc.poll() is None, "lumo-agent exited: " + self.log_of(proc)
        return proc

    @staticmethod
    def log_of(proc):
        proc.log.flush()
        proc.log.seek(0)
        return proc.log.read()

    def stop(self, proc, sig=signal.SIGTERM, timeout_s=20.0):
        """Stops lumod with sig; returns its exit code."""
        proc.send_signal(sig)
        try:
            return proc.wait(timeout_s)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            raise AssertionError(f"lumod did not stop on {sig!r}: {self.log_of(proc)}")

    def lumoctl(self, ns_path, *args, unprivileged=False, check=False):
        argv = ["nsenter", f"--net={ns_path}"]
        if unprivileged:
            argv += DROP_CAPS
        argv += [LUMOCTL, "--netns-dir", self.served, *args]
        return run(argv, check=check, timeout=30)

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.log.close()
        for path in list(self.namespaces):
            subprocess.run(["umount", "-l", path], capture_output=True)
        for d in reversed(self.mounts):
            subprocess.run(["umount", "-l", d], capture_output=True)
        shutil.rmtree(self.root, ignore_errors=True)


BFDD = "/usr/lib/frr/bfdd"
VTYSH = shutil.which("vtysh") or "/usr/bin/vtysh"


def frr_installed():
    return os.access(BFDD, os.X_OK) and os.access(VTYSH, os.X_OK)


def spawn_bfdd(world, ns_path, frr_dir, conf):
    """FRR's bfdd in ns_path with configuration conf, its state in frr_dir (both handed to the
    package's own user, which must own them); returns once its vty answers."""
    shutil.chown(world.root, "root", "frr")
    os.chmod(world.root, 0o750)
    shutil.chown(frr_dir, "frr", "frr")
    shutil.chown(conf, "frr", "frr")
    d = frr_dir
    proc = world.spawn(
        ns_path, [BFDD, "-f", conf, "-i", os.path.join(d, "bfdd.pid"), "--vty_socket", d,
                  "-P", "0", "-u", "frr", "-g", "frr", "--bfdctl", os.path.join(d, "bfdd.sock"),
                  "-z", os.path.join(d, "zserv.api"), "--log", "stdout"],
        os.path.join(d, "bfdd.log"))
    assert wait_until(lambda: os.path.exists(os.path.join(d, "bfdd.vty")), 15.0), \
        "bfdd did not start: " + world.log_of(proc)
    return proc


def bfdd_vtysh(frr_dir, command):
    """One vtysh command to the bfdd whose state is in frr_dir; its output."""
    r = run([VTYSH, "--vty_socket", frr_dir, "-d", "bfdd", "-c", command], check=False,
            timeout=15)
    assert r.returncode == 0, f"vtysh {command}: {r.stdout} {r.stderr}"
    return r.stdout


def drop_egress(ns_path, dev, drop):
    """Drops (or stops dropping) everything that leaves `dev` in the namespace, with a blackhole
    root qdisc, without a change of link state: lumod's link-level frames too, which a
    neighbour entry pointed elsewhere does not stop."""
    if drop:
        run(["nsenter", f"--net={ns_path}", "tc", "qdisc", "replace", "dev", dev, "root",
             "blackhole"])
    else:
        run(["nsenter", f"--net={ns_path}", "tc", "qdisc", "del", "dev", dev, "root"])


def run_python_in(ns_path, code, unprivileged=False, user=None):
    """Runs `code` in a python3 of its own in the namespace (with lumo_live importable), without
    capabilities or as another user if asked, and returns what it printed as JSON."""
    argv = ["nsenter", f"--net={ns_path}"]
    if unprivileged:
        argv += DROP_CAPS
    if user is not None:
        argv += ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups",
                 "--inh-caps=-all", "--"]
    argv += [sys.executable, "-c", code]
    env = dict(os.environ, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")
    r = subprocess.run(argv, capture_output=True, text=True, env=env, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"python in {ns_path} failed: {r.stderr}")
    return json.loads(r.stdout)


def fds_of(pid):
    """Targets of the open descriptors of a process."""
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return out

