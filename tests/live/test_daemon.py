"""lumod's life: the namespace it starts in, namespaces appearing in and leaving its folder,
what keeps a namespace's VRF alive, and a clean stop on SIGTERM and SIGINT."""

import errno
import json
import os
import signal
import struct
import subprocess
import sys
import time

import lumo_live as L


def status_in(ns_path):
    with L.Client(ns_path) as c:
        return c.status()


def vrf_answers(ns_path):
    try:
        with L.Client(ns_path, timeout_s=1.0) as c:
            return c.status()["vrf_present"] == 1
    except OSError:
        return False


def test_namespaces_come_and_go():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        early = w.add_netns("early")  # bound before lumod starts
        lumod = w.start_lumod(home)

        st = status_in(home)
        assert st["pid"] == lumod.pid, st
        assert st["namespace_id"] == os.stat(home).st_ino, st
        # The folder is scanned once lumod is up.
        assert L.wait_until(lambda: vrf_answers(early), 5.0), "early namespace never served"
        assert status_in(home)["num_vrfs"] == 2
        st = status_in(early)
        assert st["namespace_id"] == os.stat(early).st_ino and st["vrf_present"] == 1, st

        # A namespace bound while lumod runs gets its VRF and answers on its own endpoint.
        late = w.add_netns("late")
        late_id = os.stat(late).st_ino
        assert L.wait_until(lambda: vrf_answers(late), 5.0), "late namespace never served"
        r = w.lumoctl(home, "--netns", "late", "status", "--json")
        assert r.returncode == 0, r.stderr
        j = json.loads(r.stdout)
        assert j["namespace_id"] == late_id and j["vrf_reachable"] and j["num_vrfs"] == 3, j
        assert j["pid"] == lumod.pid

        # Unbound and unused, it is released within a second: its VRF, then lumod's last
        # descriptor of it.
        w.remove_netns(late)
        deadline = time.monotonic() + 1.0
        assert L.wait_until(lambda: status_in(home)["num_vrfs"] == 2, 1.0), status_in(home)
        assert L.wait_until(lambda: not any(
            f in (f"net:[{late_id}]", late) for f in L.fds_of(lumod.pid)),
            max(deadline - time.monotonic(), 0.0)), L.fds_of(lumod.pid)

        assert w.stop(lumod, signal.SIGTERM) == 0, w.log_of(lumod)
    finally:
        w.close()


def test_users_keep_a_namespace_served():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        lumod = w.start_lumod(home)
        kept = w.add_netns("kept")
        assert L.wait_until(lambda: vrf_answers(kept), 5.0)

        # Unbound, it stays served while a process lives in it.
        kept_id = os.stat(kept).st_ino
        sleeper = subprocess.Popen(["nsenter", f"--net={kept}", "sleep", "600"])
        try:
            assert L.wait_until(
                lambda: os.stat(f"/proc/{sleeper.pid}/ns/net").st_ino == kept_id, 5.0)
            w.remove_netns(kept)
            time.sleep(0.5)  # many cleanup rounds
            assert status_in(home)["num_vrfs"] == 2
            with L.Client(f"/proc/{sleeper.pid}/ns/net") as agent:
                assert agent.status()["vrf_present"] == 1
        finally:
            sleeper.kill()
            sleeper.wait()
        # lumod looks for processes in unbound namespaces once a second.
        assert L.wait_until(lambda: status_in(home)["num_vrfs"] == 1, 5.0), status_in(home)
        assert w.stop(lumod) == 0
    finally:
        w.close()


def test_stops_cleanly_on_sigint():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        other = w.add_netns("other")
        lumod = w.start_lumod(home)
        assert L.wait_until(lambda: vrf_answers(other), 5.0)
        agent = L.Client(other)  # a connection open while lumod stops
        assert w.stop(lumod, signal.SIGINT) == 0, w.log_of(lumod)
        assert agent.recv(5.0) == b"", "the connection is closed at stop"
        agent.close()
        for ns in (home, other):
            try:
                L.Client(ns, timeout_s=1.0).close()
                raise AssertionError(f"endpoint in {ns} still answers after stop")
            except ConnectionRefusedError:
                pass
    finally:
        w.close()


# Holds a UDP port in the namespace it runs in until killed.
HOLD_PORT = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::", int(sys.argv[1])))
print("bound", flush=True)
time.sleep(3600)
"""


def test_a_second_lumod_refuses_to_start():
    """A second lumod in a namespace that has one, or a namespace whose BFD port a root process
    holds, exits 1 with one line; the first lumod goes on serving."""
    w = L.World()
    holder = None
    try:
        home = w.add_netns("home", served=False)
        first = w.start_lumod(home)
        rc, err = w.start_refused(home)
        assert (rc, err) == (1, f"lumod: control endpoint \\0lumo: another lumod (pid "
                                f"{first.pid}) serves this namespace\n"), (rc, err)
        assert status_in(home)["pid"] == first.pid

        bfd = w.add_netns("bfd", served=False)
        holder = subprocess.Popen(["nsenter", f"--net={bfd}", sys.executable, "-c", HOLD_PORT,
                                   "3784"], stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "bound"
        rc, err = w.start_refused(bfd)
        assert (rc, err) == (1, "lumod: BFD port 3784: already bound by a root process "
                                "(another lumod or BFD daemon)\n"), (rc, err)
        assert w.stop(first) == 0
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
        w.close()


# Connects as soon as the endpoint answers, then asks the VRF something: prints the answers.
EARLY_AGENT = r"""
import json, struct, sys, time
import lumo_live as L
deadline = time.monotonic() + 30
print("ready", flush=True)
while True:
    try:
        c = L.Client(timeout_s=5.0)
        break
    except OSError:
        if time.monotonic() > deadline:
            print(json.dumps({"error": "never answered"}))
            sys.exit(0)
        time.sleep(0.0005)
with c:
    deleted = c.request(L.MSG_TX_DELETE_PACKET, struct.pack("=I", 0x7A7A7A))
    vrf = c.status()["vrf_present"]
print(json.dumps({"delete": deleted, "vrf": vrf}))
"""


def test_an_endpoint_answers_only_once_its_vrf_serves():
    """An agent that connects the moment a namespace's endpoint exists finds the VRF: no request
    is answered -ENODEV. The namespace has interfaces, which make its VRF slow to create."""
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        lumod = w.start_lumod(home)
        env = dict(os.environ, PYTHONPATH=L.HERE, PYTHONDONTWRITEBYTECODE="1")
        for round_ in range(3):
            name = f"early{round_}"
            own = w.add_netns(name, served=False)
            batch = "".join(f"link add a{i} type veth peer name b{i}\nlink set a{i} up\n"
                            f"link set b{i} up\n" for i in range(8))
            L.run(["nsenter", f"--net={own}", "ip", "-batch", "-"], input=batch)
            agent = subprocess.Popen(["nsenter", f"--net={own}", sys.executable, "-c",
                                      EARLY_AGENT], stdout=subprocess.PIPE, text=True, env=env)
            assert agent.stdout.readline().strip() == "ready"
            # Bound into the served folder, as `ip netns add` would: lumod finds it now.
            served = os.path.join(w.served, name)
            open(served, "w").close()
            L.run(["mount", "--bind", own, served])
            w.namespaces.append(served)
            got = json.loads(agent.stdout.readline())
            agent.wait(10)
            assert got == {"delete": -errno.ENOENT, "vrf": 1}, (round_, got)
        assert w.stop(lumod) == 0, w.log_of(lumod)
    finally:
        w.close()


# Binds the endpoint's name as an unprivileged user and listens until killed.
SQUATTER = r"""
import socket, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(b"\0lumo")
s.listen(4)
print("bound", flush=True)
time.sleep(3600)
"""


def squat(ns):
    p = subprocess.Popen(["nsenter", f"--net={ns}", "setpriv", "--reuid=65534", "--regid=65534",
                          "--clear-groups", "--inh-caps=-all", "--", sys.executable, "-c",
                          SQUATTER], stdout=subprocess.PIPE, text=True, cwd="/")
    assert p.stdout.readline().strip() == "bound"
    return p


def endpoint_error_of(asked_ns, ns):
    """What lumod, asked through the endpoint of asked_ns, says of ns's endpoint."""
    with L.Client(asked_ns) as c:
        m = c.transport(L.OP_STATUS, os.stat(ns).st_ino)
        assert m[1] == L.NLMSG_NOOP, m
        return struct.unpack_from("=12I", m[5])[11]


def test_a_squatted_endpoint_is_taken_back():
    """A process that holds the endpoint's name before lumod serves a namespace keeps lumod away
    only while it holds it: status says why the namespace is not served, and lumod serves it
    once the name is free. The same for lumod's own namespace across a restart."""
    w = L.World()
    squatters = []
    try:
        home = w.add_netns("home", served=False)
        victim = w.add_netns("victim")
        squatters.append(squat(victim))
        lumod = w.start_lumod(home)
        assert L.wait_until(lambda: status_in(home)["num_vrfs"] == 2, 10.0), status_in(home)
        assert endpoint_error_of(home, victim) == errno.EADDRINUSE
        r = w.lumoctl(home, "--netns", "victim", "status")
        assert r.returncode == 0, r
        assert "endpoint served by uid 65534" in r.stderr, r.stderr
        assert "endpoint                      not served: its name is held by another " \
               "process" in r.stdout, r.stdout
        assert not vrf_answers(victim)

        squatters.pop().kill()
        assert L.wait_until(lambda: vrf_answers(victim), 5.0), w.log_of(lumod)
        assert endpoint_error_of(home, victim) == 0
        assert w.log_of(lumod).count("is taken by another process") == 1, w.log_of(lumod)
        assert w.stop(lumod) == 0

        # lumod's own namespace, squatted while lumod restarts.
        squatters.append(squat(home))
        lumod = w.start_lumod(home, wait=False)
        assert L.wait_until(lambda: lumod.poll() is not None or vrf_answers(victim), 10.0)
        assert lumod.poll() is None, w.log_of(lumod)
        assert endpoint_error_of(victim, home) == errno.EADDRINUSE
        squatters.pop().kill()
        assert L.wait_until(lambda: vrf_answers(home), 5.0), w.log_of(lumod)
        assert w.stop(lumod) == 0, w.log_of(lumod)
    finally:
        for p in squatters:
            p.kill()
            p.wait()
        w.close()


if __name__ == "__main__":
    L.main([test_namespaces_come_and_go, test_users_keep_a_namespace_served,
            test_stops_cleanly_on_sigint, test_a_second_lumod_refuses_to_start,
            test_an_endpoint_answers_only_once_its_vrf_serves,
            test_a_squatted_endpoint_is_taken_back])
