"""Privilege on both sides: a client without CAP_NET_ADMIN is refused the privileged types and
group membership; a client refuses an endpoint that is not served by root."""

import os
import subprocess
import sys

import lumo_live as L

# Run by a client without capabilities; prints the answers as JSON.
UNPRIVILEGED_PROBE = r"""
import json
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
    out["join"] = [c.join(g) for g in (1, 2, 3)]
    out["leave"] = c.leave(1)
    out["vrf"] = c.status()["vrf_present"]
print(json.dumps(out))
"""

EPERM = -1


def test_unprivileged_client():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        w.start_lumod(home)

        r = w.lumoctl(home, "debug", "2", unprivileged=True)
        assert r.returncode == 1, r
        assert r.stderr == "lumoctl: set debug level: Operation not permitted\n", r.stderr
        r = w.lumoctl(home, "status", unprivileged=True)
        assert r.returncode == 0 and "VRF reachable                 yes" in r.stdout, r
        r = w.lumoctl(home, "debug", "--disc", "7", "3", unprivileged=True)
        assert r.returncode == 0 and r.stdout == "debug level of discriminator 7 set to 3\n", r
        r = w.lumoctl(home, "debug", "--clear-sessions", "0", unprivileged=True)
        assert r.returncode == 0 and r.stdout == "per-discriminator debug levels cleared\n", r

        out = L.run_python_in(home, UNPRIVILEGED_PROBE, unprivileged=True)
        for t in ("16", "17", "20", "21", "26", "31"):
            assert out[t] == EPERM, (t, out)
        assert out["global debug"] == EPERM, out
        assert out["disc debug"] == 0 and out["disc clear"] == 0, out
        assert out["clear sessions"] == 0, out
        assert out["join"] == [EPERM, EPERM, EPERM], out
        assert out["leave"] == 0 and out["vrf"] == 1, out

        # The same requests with the capability.
        r = w.lumoctl(home, "debug", "2")
        assert r.returncode == 0 and r.stdout == "global debug level set to 2\n", r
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


if __name__ == "__main__":
    L.main([test_unprivileged_client, test_client_refuses_an_endpoint_not_served_by_root,
            test_lumod_without_privileges_refuses_to_start])
