"""Privilege on both sides: a client without CAP_NET_ADMIN is refused the privileged types and
group membership, clearing statistics and every debug level; privilege is fixed by what the
kernel records at connect and by each message's sender, so that an exec of a setuid-root
program, a sibling holding the socket or a descriptor handed to another user gains nothing;
the admin group is privileged; a client refuses an endpoint that is not served by root. Keys
stay out of core files of lumod and lumo-agent, and out of lumoctl's output."""

import glob
import json
import os
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile

import lumo_live as L
import stats_live as S

# Run by a client without capabilities; prints the answers as JSON.
UNPRIVILEGED_PROBE = r"""
import json
import struct
import lumo_live as L
out = {}
with L.Client() as c:
    for t in (L.MSG_TX_SET_PACKET, L.MSG_TX_DELETE_PACKET, L.MSG_RX_SET_SESSION,
              L.MSG_RX_DELETE_SESSION, L.MSG_SYNC, L.MSG_SET_SESSION_STATS_INTERVAL):
        out[str(t)] = c.request(t, bytes(128))
    out["global debug"] = c.request(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(0, 2))
    out["disc debug"] = c.request(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(42, 3))
    out["disc clear"] = c.request(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(42, 0))
    out["clear sessions"] = c.request(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(0, 3, True))
    for flags in (1, 3, 5, 13):
        out[f"stats clear {flags}"] = c.request(25, struct.pack("=II", 0, flags))
    seq = c.next_seq()
    c.send(L.message(25, L.NLM_F_REQUEST | L.NLM_F_ACK, seq, c.port, struct.pack("=II", 0, 4)))
    out["stats read"] = [m[1] for m in c.answers(seq, lambda m: m[1] in (2, 3))]
    out["join"] = [c.join(g) for g in (1, 2, 3)]
    out["leave"] = c.leave(1)
    out["vrf"] = c.status()["vrf_present"]
print(json.dumps(out))
"""

EPERM = -1

# Sends status requests carrying descriptors (SCM_RIGHTS); prints the answers' types and the
# inode of the pipe whose descriptors it sent.
DESCRIPTOR_PROBE = r"""
import json, os, socket, struct
import lumo_live as L
r, w = os.pipe()
types = []
with L.Client() as c:
    for _ in range(50):
        seq = c.next_seq()
        request = L.message(L.NLMSG_NOOP, L.NLM_F_REQUEST, seq, c.port,
                            struct.pack("=II", L.OP_STATUS, 0))
        c.sock.sendmsg([request], [(socket.SOL_SOCKET, socket.SCM_RIGHTS,
                                    struct.pack("8i", *([r] * 8)))])
        types.append(c.answers(seq, lambda m: True)[-1][1])
print(json.dumps({"types": types, "pipe": os.fstat(r).st_ino}))
"""


def test_unprivileged_client():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        lumod = w.start_lumod(home)

        # Descriptors sent to lumod are not kept: a client cannot fill lumod's table.
        out = L.run_python_in(home, DESCRIPTOR_PROBE, unprivileged=True)
        assert out["types"] == [L.NLMSG_NOOP] * 50, out
        assert f"pipe:[{out['pipe']}]" not in L.fds_of(lumod.pid), out

        r = w.lumoctl(home, "debug", "2", unprivileged=True)
        assert r.returncode == 1, r
        assert r.stderr == "lumoctl: set debug level: Operation not permitted\n", r.stderr
        r = w.lumoctl(home, "status", unprivileged=True)
        assert r.returncode == 0 and "VRF reachable                 yes" in r.stdout, r
        r = w.lumoctl(home, "debug", "--disc", "7", "3", unprivileged=True)
        assert r.returncode == 1 and "Operation not permitted" in r.stderr, r
        r = w.lumoctl(home, "debug", "--clear-sessions", "0", unprivileged=True)
        assert r.returncode == 1 and "Operation not permitted" in r.stderr, r
        r = w.lumoctl(home, "stats", "--all-vrfs", "--module", "--clear", unprivileged=True)
        assert r.returncode == 1 and "Operation not permitted" in r.stderr, r
        r = w.lumoctl(home, "stats", "--all-vrfs", "--module", unprivileged=True)
        assert r.returncode == 0 and "Module counters:" in r.stdout, r

        out = L.run_python_in(home, UNPRIVILEGED_PROBE, unprivileged=True)
        for t in ("16", "17", "20", "21", "26", "31"):
            assert out[t] == EPERM, (t, out)
        for form in ("global debug", "disc debug", "disc clear", "clear sessions",
                     "stats clear 1", "stats clear 3", "stats clear 5", "stats clear 13"):
            assert out[form] == EPERM, (form, out)
        assert out["stats read"] == [L.MSG_MODULE_STATS, L.NLMSG_DONE], out
        assert out["join"] == [EPERM, EPERM, EPERM], out
        assert out["leave"] == 0 and out["vrf"] == 1, out

        # The same requests with the capability.
        r = w.lumoctl(home, "debug", "2")
        assert r.returncode == 0 and r.stdout == "global debug level set to 2\n", r
        r = w.lumoctl(home, "debug", "--disc", "7", "3")
        assert r.returncode == 0 and r.stdout == "debug level of discriminator 7 set to 3\n", r
        r = w.lumoctl(home, "stats", "--module", "--clear")
        assert r.returncode == 0, r
        with L.Client(home) as c:
            assert [c.join(g) for g in (1, 2, 3)] == [0, 0, 0]
            assert c.request(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(0, 1)) == 0
            assert c.request(L.MSG_TX_STATS, bytes(8)) == EPERM, "outbound types are refused"
    finally:
        w.close()


# A stand-in for lumod that anyone could start first: it listens on the endpoint's name, greets
# each client and reports what the client sent before closing.
FAKE_SERVER = r"""
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(b"\0lumo")
s.listen(4)
print("listening", flush=True)
for _ in range(2):
    c, _ = s.accept()
    c.settimeout(5)
    got = b""
    try:
        c.send(struct.pack("=IHHIII", 20, 1, 0, 0, 777, 1))
        while True:
            b = c.recv(65536)
            if not b:
                break
            got += b
    except (socket.timeout, BrokenPipeError, ConnectionResetError):
        pass
    c.close()
    print(json.dumps({"received": got.hex()}), flush=True)
"""


def test_client_refuses_an_endpoint_not_served_by_root():
    w = L.World()
    fake = None
    try:
        ns = w.add_netns("squatted", served=False)
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        fake = subprocess.Popen(
            ["nsenter", f"--net={ns}", "setpriv", "--reuid=65534", "--regid=65534",
             "--clear-groups", "--inh-caps=-all", "--", python, "-c", FAKE_SERVER],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/")
        assert fake.stdout.readline().strip() == "listening", fake.stderr.read()

        r = w.lumoctl(ns, "status")
        assert r.returncode == 1, r
        assert "endpoint served by uid 65534" in r.stderr and "Permission denied" in r.stderr, r
        line = fake.stdout.readline().strip()
        assert line == "{\"received\": \"\"}", ("nothing may be sent", line, r.stderr)

        # Trusted on purpose, it gets the request (and never answers it).
        r = w.lumoctl(ns, "--server-uid", "65534", "--timeout", "300", "status")
        assert r.returncode == 1, r
        assert r.stderr == "lumoctl: status: receive reply: Connection timed out\n", r.stderr
        sent = fake.stdout.readline()
        assert '"received": "180000000100010001000000090300000300000000000000"' in sent, sent
        fake.wait(10)
    finally:
        if fake is not None and fake.poll() is None:
            fake.kill()
            fake.wait()
        w.close()


def test_lumod_without_privileges_refuses_to_start():
    """Without CAP_NET_ADMIN and CAP_NET_RAW lumod could bind nothing it needs: it says so in
    one line and exits 1 instead of running and serving nothing."""
    w = L.World()
    try:
        ns = w.add_netns("nopriv", served=False)
        # A folder the other user may read, so that lumod gets past its command line.
        folder = os.path.join(w.root, "readable")
        os.mkdir(folder)
        os.chmod(w.root, 0o711)
        os.chmod(folder, 0o755)
        for prefix in (L.DROP_CAPS,
                       ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "--inh-caps=-all", "--"]):
            rc, err = w.start_refused(ns, prefix=prefix, netns_dir=folder)
            assert (rc, err) == (1, "lumod: privileges: CAP_NET_ADMIN and CAP_NET_RAW are needed "
                                    "(run lumod as root)\n"), (prefix, rc, err)
    finally:
        w.close()


# Requests that need privilege, sent on a connection adopted from a descriptor; shared by the
# probes below. answers(c) gives each request's errno (0 for a dump that ended).
PROBE_COMMON = r"""
import json, os, socket, struct, sys
sys.path.insert(0, HERE)
import lumo_live as L

class Adopted(L.Client):
    # A connection made elsewhere; reads the greeting unless its port id is known.
    def __init__(self, sock, port=None):
        self.sock = sock
        self.sock.settimeout(10)
        if port is None:
            msgs = L.split(self.sock.recv(L.MAX_BUFFER))
            assert msgs[0][1] == L.NLMSG_NOOP, msgs
            port = msgs[0][4]
        self.port, self.seq, self.notifications = port, 100, []

def first_answer(c, mtype, payload):
    seq = c.next_seq()
    c.send(L.message(mtype, L.NLM_F_REQUEST | L.NLM_F_ACK, seq, c.port, payload))
    m = c.answers(seq, lambda m: m[1] in (L.NLMSG_ERROR, L.NLMSG_DONE))[-1]
    return c.ack_error(m) if m[1] == L.NLMSG_ERROR else 0

def answers(c):
    return {
        "join": c.join(2),
        "debug": c.request(L.MSG_SET_DEBUG_LEVEL, L.debug_level_payload(42, 3)),
        "clear": first_answer(c, 25, struct.pack("=II", 0, 1 | 2)),
        "delete": c.request(L.MSG_RX_DELETE_SESSION, struct.pack("=I", 4040404)),
    }
""".replace("HERE", repr(L.HERE))

# Exec race and sibling: an unprivileged process connects while lumod is stopped (so lumod
# accepts later), forks a sibling that keeps the socket, and execs a setuid-root program, which
# holds CAP_NET_ADMIN by the time lumod accepts. Run as uid 65534; argv[1]: the setuid python.
EXEC_RACE_STAGE1 = PROBE_COMMON + r"""
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(b"\0lumo")
os.set_inheritable(s.fileno(), True)
r, w = os.pipe()
os.set_inheritable(w, True)
if os.fork() == 0:
    # The sibling: uses the connection once the exec'd process has (it sends the port id).
    os.close(w)
    port = int(os.read(r, 64))
    print(json.dumps({"sibling": answers(Adopted(s, port))}), flush=True)
    os._exit(0)
os.close(r)
os.execv(sys.argv[1], [sys.argv[1], "-c", EXEC_RACE_STAGE2, str(s.fileno()), str(w)])
"""
EXEC_RACE_STAGE2 = PROBE_COMMON + r"""
caps = int(open("/proc/self/status").read().split("CapEff:")[1].split()[0], 16)
print(json.dumps({"euid": os.geteuid(), "net_admin": bool(caps >> 12 & 1)}), flush=True)
sys.stdin.readline()
c = Adopted(socket.socket(fileno=int(sys.argv[1])))
print(json.dumps({"exec": answers(c)}), flush=True)
os.write(int(sys.argv[2]), str(c.port).encode())
"""

# Run as root with CAP_NET_ADMIN: its own connection is privileged; a child that changed its
# uid, and a process of another uid handed the descriptor by SCM_RIGHTS, send unprivileged.
HANDED_PROBE = PROBE_COMMON + r"""
def as_nobody(fn):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.setgroups([])
        os.setresgid(65534, 65534, 65534)
        os.setresuid(65534, 65534, 65534)
        os.write(w, json.dumps(fn()).encode())
        os._exit(0)
    os.close(w)
    got = os.read(r, 65536)
    os.waitpid(pid, 0)
    return json.loads(got)

out = {}
c = L.Client()
out["owner"] = answers(c)
out["child"] = as_nobody(lambda: answers(c))
a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
socket.send_fds(a, [b"x"], [c.sock.fileno()])
def receive_and_use():
    c.sock.close()  # only the descriptor that comes by SCM_RIGHTS
    _, fds, _, _ = socket.recv_fds(b, 1, 1)
    return answers(Adopted(socket.socket(fileno=fds[0]), c.port))
out["passed"] = as_nobody(receive_and_use)
out["owner after"] = answers(c)
print(json.dumps(out))
"""

ADMIN_GID = 4242


def run_probe(ns, code, setpriv_args, *argv, stdin=None):
    """`code` in a python of its own in the namespace under setpriv with these arguments."""
    cmd = ["nsenter", f"--net={ns}", "setpriv", *setpriv_args, "--", sys.executable, "-c", code,
           *argv]
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd="/")


def assert_unprivileged(got, what):
    assert got == {"join": EPERM, "debug": EPERM, "clear": EPERM, "delete": EPERM}, (what, got)


def assert_privileged(got, what):
    assert all(v != EPERM for v in got.values()), (what, got)


def test_privilege_is_fixed_at_connect_and_by_each_sender():
    w = L.World()
    lumod = None
    tools = tempfile.mkdtemp(prefix="lumo-suid-")
    try:
        home = w.add_netns("home", served=False)
        lumod = w.start_lumod(home, "--admin-group", str(ADMIN_GID))
        # A setuid-root interpreter that uid 65534 can run.
        os.chmod(tools, 0o755)
        suid_python = os.path.join(tools, "python3")
        shutil.copy2(os.path.realpath(sys.executable), suid_python)
        os.chown(suid_python, 0, 0)
        os.chmod(suid_python, 0o4755)

        nobody = ["--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"]
        lumod.send_signal(signal.SIGSTOP)
        try:
            code = EXEC_RACE_STAGE1.replace("EXEC_RACE_STAGE2", repr(EXEC_RACE_STAGE2))
            probe = run_probe(home, code, nobody, suid_python)
            ready = json.loads(probe.stdout.readline() or "null")
            # The race is real: the connecting process is root with the capability now.
            assert ready == {"euid": 0, "net_admin": True}, (ready, probe.stderr.read())
        finally:
            lumod.send_signal(signal.SIGCONT)
        out, err = probe.communicate("go\n", timeout=60)
        got = {}
        for line in out.splitlines():
            got.update(json.loads(line))
        assert set(got) == {"exec", "sibling"}, (out, err)
        assert_unprivileged(got["exec"], "exec of a setuid-root program after connect")
        assert_unprivileged(got["sibling"], "sibling holding the socket")

        out = L.run_python_in(home, HANDED_PROBE)
        assert_privileged(out["owner"], "root with CAP_NET_ADMIN")
        assert_unprivileged(out["child"], "child that changed its uid")
        assert_unprivileged(out["passed"], "descriptor passed to uid 65534")
        assert_privileged(out["owner after"], "the owner again")

        # The admin group, as a supplementary group at connect: privileged; without it: not.
        member = ["--reuid=65534", "--regid=65534", f"--groups={ADMIN_GID}", "--inh-caps=-all"]
        probe_code = PROBE_COMMON + "print(json.dumps(answers(L.Client())))"
        for args, privileged in ((member, True), (nobody, False)):
            p = run_probe(home, probe_code, args)
            out, err = p.communicate(timeout=60)
            assert p.returncode == 0, err
            (assert_privileged if privileged else assert_unprivileged)(json.loads(out), args)
        r = w.lumoctl(home, "debug", "--disc", "9", "2")  # root: still privileged
        assert r.returncode == 0, r
    finally:
        if lumod is not None and lumod.poll() is None:
            lumod.send_signal(signal.SIGCONT)
        shutil.rmtree(tools, ignore_errors=True)
        w.close()


def test_admin_group_option():
    r = L.run([L.LUMOD, "--admin-group", "no-such-group-here", "--netns-dir", "/"], check=False)
    assert r.returncode == 2 and "no group no-such-group-here" in r.stderr, r


PASSWORD = "CoreKey-5a17e9Q"  # a Simple Password, 15 bytes


def unlimited_core():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def spawn_in(w, ns, argv, cwd, name):
    """argv in the namespace, working in cwd, allowed to write a core file of any size."""
    log = open(os.path.join(w.root, name + ".log"), "a+")
    proc = subprocess.Popen(["nsenter", f"--net={ns}", *argv], stdout=log,
                            stderr=subprocess.STDOUT, cwd=cwd, preexec_fn=unlimited_core)
    proc.log = log
    w.procs.append(proc)
    return proc


def cores_in(folder):
    return sorted(glob.glob(os.path.join(folder, "core*")))


def holds(path, secret):
    with open(path, "rb") as f:
        return secret.encode() in f.read()


def test_keys_stay_out_of_core_files():
    pattern = open("/proc/sys/kernel/core_pattern").read().strip()
    suid_dumpable = open("/proc/sys/fs/suid_dumpable").read().strip()
    if pattern.startswith("|") or "/" in pattern or suid_dumpable != "0":
        # Cores go elsewhere (or are written for non-dumpable processes too); the machine's
        # settings are not this test's to change.
        print(f"skipped: core_pattern {pattern!r}, fs.suid_dumpable {suid_dumpable}")
        return
    w = L.World()
    cores = tempfile.mkdtemp(prefix="lumo-cores-")
    try:
        key_file = os.path.join(w.root, "key")
        with open(key_file, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(key_file, 0o600)

        # The check can see a key: a dumpable process holding it leaves a core that has it.
        control = subprocess.run(
            [sys.executable, "-c",
             f"import os; k = open({key_file!r}).read().encode() * 3; os.abort()"],
            cwd=cores, preexec_fn=unlimited_core, capture_output=True)
        assert control.returncode == -signal.SIGABRT, control
        found = cores_in(cores)
        assert len(found) == 1 and holds(found[0], PASSWORD), found
        os.unlink(found[0])

        home = w.add_netns("home", served=False)
        lumod = spawn_in(w, home, [L.LUMOD, "--netns-dir", w.served], cores, "lumod")
        assert L.wait_until(lambda: lumod.poll() is not None or S.served(home), 15.0)
        assert lumod.poll() is None, w.log_of(lumod)
        r = L.run(["nsenter", f"--net={home}", L.LUMOCTL, "rx", "set", "--disc", "77",
                   "--interval-us", "100000", "--auth", "simple", "--key-id", "1",
                   "--key-file", key_file], check=False)
        assert r.returncode == 0, r

        status = os.path.join(w.root, "agent.sock")
        config = os.path.join(w.root, "agent.conf")
        with open(config, "w") as f:
            f.write(f"[agent]\nstatus-socket = {status}\nnetns-dir = {w.served}\n\n"
                    f"[peer p]\nlocal = 127.0.0.1\nremote = 127.0.0.2\nauth = simple\n"
                    f"auth-key-file = {key_file}\n")
        agent = spawn_in(w, home, [L.AGENT, "--config", config], cores, "agent")
        assert L.wait_until(lambda: agent.poll() is not None or os.path.exists(status), 15.0)
        assert agent.poll() is None, w.log_of(agent)

        for proc in (agent, lumod):
            proc.send_signal(signal.SIGABRT)
            assert proc.wait(20) == -signal.SIGABRT, w.log_of(proc)
        # Non-dumpable: no core at all (and none that holds the key).
        leaked = [c for c in cores_in(cores) if holds(c, PASSWORD)]
        assert cores_in(cores) == [] and leaked == [], cores_in(cores)
    finally:
        shutil.rmtree(cores, ignore_errors=True)
        w.close()


# Sent from namespace b: a BFD packet with a Simple Password section to session 0x51 in a.
SEND_WITH_PASSWORD = r"""
import socket, struct, sys
pw = sys.argv[1].encode()
auth = struct.pack("!BBB", 1, 3 + len(pw), 1) + pw
bfd = struct.pack("!BBBBIIIII", 1 << 5, (1 << 6) | 0x04, 3, 24 + len(auth), 0x61, 0x51,
                  1000000, 1000000, 0) + auth
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, 255)
s.bind(("10.0.0.2", 49152))
s.sendto(bfd, ("10.0.0.1", 3784))
"""


def test_lumoctl_blanks_simple_passwords_in_every_output():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        w.start_lumod(home)
        pair = S.Pair(w)
        assert L.wait_until(lambda: S.served(pair.a), 15.0)
        r = L.run(["nsenter", f"--net={pair.a}", L.LUMOCTL, "rx", "set", "--disc", str(0x51),
                   "--interval-us", "1000000", "--no-timer", "--auth", "simple", "--key-id", "1",
                   "--key-file", "-"], input=PASSWORD + "\n", check=False)
        assert r.returncode == 0, r
        L.run(["nsenter", f"--net={pair.b}", sys.executable, "-c", SEND_WITH_PASSWORD, PASSWORD])

        def stored():
            out = S.lumoctl_json(w, pair.a, "sync")
            return [x for x in out["sessions"] if "packet" in x] or None
        sessions = L.wait_until(stored, 10.0)
        assert sessions and sessions[0]["discriminator"] == 0x51, sessions
        packet = sessions[0]["packet"]
        frame = bytes.fromhex(packet["frame"])
        section = packet["bfd_offset"] + 24
        # The frame holds the whole section, with the password's bytes blanked.
        assert frame[section:section + 3] == bytes([1, 3 + len(PASSWORD), 1]), frame.hex()
        assert frame[section + 3:section + 3 + len(PASSWORD)] == bytes(len(PASSWORD)), frame.hex()
        r = w.lumoctl(pair.a, "sync", "--json")
        assert PASSWORD.encode().hex() not in r.stdout and PASSWORD not in r.stdout, r.stdout
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_unprivileged_client, test_privilege_is_fixed_at_connect_and_by_each_sender,
            test_admin_group_option, test_keys_stay_out_of_core_files,
            test_lumoctl_blanks_simple_passwords_in_every_output,
            test_client_refuses_an_endpoint_not_served_by_root,
            test_lumod_without_privileges_refuses_to_start])
