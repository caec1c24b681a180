"""lumod's life: the namespace it starts in, namespaces appearing in and leaving its folder,
what keeps a namespace's VRF alive, and a clean stop on SIGTERM and SIGINT."""

import json
import os
import signal
import subprocess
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


if __name__ == "__main__":
    L.main([test_namespaces_come_and_go, test_users_keep_a_namespace_served,
            test_stops_cleanly_on_sigint])
