"""Descriptor limits of the real lumod: it raises its soft limit to the hard one, refuses
connections beyond --max-connections (logging at most once a second), and, out of
descriptors, neither loses a served namespace's VRF nor leaves clients waiting, and sets up a
namespace it could not set up for want of descriptors once they are back."""

import os
import re
import socket
import subprocess
import time

import lumo_live as L


def open_files_limits(pid):
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no limit line")


def connect(ns):
    """A connection and whether lumod greeted it (False: closed before the greeting)."""
    s = L.socket_in_netns(ns)
    s.settimeout(10)
    s.connect(b"\0lumo")
    return s, s.recv(L.MAX_BUFFER) != b""


def refusal_lines(log):
    return [int(n) for n in re.findall(r"refused (\d+) control connection\(s\)", log)]


def test_connections_beyond_the_limit_are_refused():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        lumod = w.spawn(home, ["prlimit", "--nofile=512:2048", L.LUMOD, "--netns-dir",
                               w.served, "--max-connections", "4"],
                        os.path.join(w.root, "lumod.log"))
        # The first connection greeted is kept: a probe closed here might still hold its slot
        # when the next ones arrive.
        first = L.wait_until(lambda: greeted_connection(home), 15.0)
        assert first, w.log_of(lumod)
        pid = lumod.pid
        assert open_files_limits(pid) == (2048, 2048)

        kept = [first]
        for _ in range(3):
            s, greeted = connect(home)
            assert greeted
            kept.append(s)
        # A burst of refusals: each client reads end-of-file at once; one log line for them.
        for _ in range(20):
            s, greeted = connect(home)
            assert not greeted
            s.close()
        assert L.wait_until(lambda: refusal_lines(w.log_of(lumod)), 5.0), w.log_of(lumod)
        lines = refusal_lines(w.log_of(lumod))
        assert lines[0] == 1 and len(lines) <= 2, lines
        # A slot freed is a slot taken again.
        kept.pop().close()
        assert L.wait_until(lambda: connect_ok(home), 5.0)
        for s in kept:
            s.close()
    finally:
        w.close()


def greeted_connection(ns):
    """A connection that lumod greeted, or None."""
    try:
        s, greeted = connect(ns)
    except OSError:
        return None
    if not greeted:
        s.close()
        return None
    return s


def connect_ok(ns):
    try:
        s, greeted = connect(ns)
        s.close()
        return greeted
    except OSError:
        return False


def test_out_of_descriptors_a_served_namespace_keeps_its_vrf():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        blue = w.add_netns("blue")
        lumod = w.spawn(home, ["prlimit", "--nofile=400:400", L.LUMOD, "--netns-dir",
                               w.served, "--no-rt", "--max-connections", "1000"],
                        os.path.join(w.root, "lumod.log"))
        assert L.wait_until(lambda: connect_ok(home) and L.vrf_answers(blue), 15.0), \
            w.log_of(lumod)
        r = w.lumoctl(blue, "rx", "set", "--disc", "77", "--interval-us", "1000000",
                      "--no-timer")
        assert r.returncode == 0, r

        # Connections until lumod has no descriptor left: then they are closed at once.
        flood = []
        refused = 0
        while refused < 5 and len(flood) < 1000:
            s, greeted = connect(home)
            if greeted:
                flood.append(s)
            else:
                refused += 1
                s.close()
        assert refused == 5, len(flood)
        # Out of descriptors: a change in the folder and a mount event (a new namespace),
        # then time for the watcher's scans and a retry.
        green = w.add_netns("green")
        time.sleep(2.5)
        # A few descriptors back: enough for the watcher to find the namespace, too few for
        # its VRF, so its set-up fails for want of descriptors and waits for a retry.
        for s in flood[:6]:
            s.close()
        del flood[:6]
        short = re.compile(rf"namespace {os.stat(green).st_ino} cannot be set up for want of "
                           r"resources \(-\d+\): not served, retrying")
        assert L.wait_until(lambda: short.search(w.log_of(lumod)), 15.0), w.log_of(lumod)
        assert not connect_ok(green)
        for s in flood:
            s.close()

        r = w.lumoctl(blue, "stats")
        assert r.returncode == 0, r
        assert re.search(r"^Sessions: 1$", r.stdout, re.M), r.stdout
        assert re.search(r"^\s+77\s", r.stdout, re.M), r.stdout
        log = w.log_of(lumod)
        assert "out of descriptors" in log and "cannot scan" in log, log
        # Descriptors back: the namespace is set up and served.
        assert L.wait_until(lambda: L.vrf_answers(green), 15.0), w.log_of(lumod)
        assert f"namespace {os.stat(green).st_ino} is served" in w.log_of(lumod)
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_connections_beyond_the_limit_are_refused,
            test_out_of_descriptors_a_served_namespace_keeps_its_vrf])
