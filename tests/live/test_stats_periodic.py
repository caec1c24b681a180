"""Periodic statistics against lumod: rounds broadcast on group 1 of the initial namespace every
period, with every VRF's records, until the period is set to 0; and lumoctl watch --stats."""

import json
import re
import struct
import subprocess
import time

import lumo_live as L
import stats_live as S

STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def module_records(client, seconds):
    """(arrival time, module record fields) of every module record received for `seconds`;
    checks that every statistics record is a periodic broadcast."""
    out = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        buf = client.recv(max(deadline - time.monotonic(), 0.001))
        if not buf:
            continue
        for length, mtype, flags, seq, pid, payload in L.split(buf):
            if mtype not in (L.MSG_TX_STATS, 22, L.MSG_MODULE_STATS):
                continue
            assert (flags, seq, pid) == (0, 0, 0), (mtype, flags, seq, pid)
            if mtype == L.MSG_MODULE_STATS:
                assert len(payload) == 128, len(payload)
                rx_count, tx_count = struct.unpack_from("=II", payload, 88)
                sequence, periodic = struct.unpack_from("=qB", payload, 112)
                assert periodic == 1, periodic
                out.append((time.monotonic(), rx_count, sequence))
    return out


def test_rounds_every_period_until_stopped():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        w.start_lumod(home)
        other = w.add_netns("other")
        assert L.wait_until(lambda: S.served(other), 5.0)
        with L.Client(other) as c:
            assert c.request(L.MSG_RX_SET_SESSION, S.rx_set_session(7, 1000000, flags=0)) == 0

        listener = L.Client(home)
        assert listener.join(1) == 0
        assert module_records(listener, 1.5) == [], "broadcast before a period was set"

        r = w.lumoctl(home, "stats-interval", "1")
        assert r.returncode == 0, r.stderr
        got = module_records(listener, 3.6)
        # One round at once, then one a second; each has both VRFs, the newest first.
        rounds = [got[i:i + 2] for i in range(0, len(got), 2)]
        assert 4 <= len(rounds) <= 5, got
        for rnd in rounds:
            assert [m[1] for m in rnd] == [1, 0], rnd  # other (1 session), then home
            assert rnd[1][2] == rnd[0][2] + 1, rnd
        gaps = [b[0][0] - a[0][0] for a, b in zip(rounds[1:], rounds[2:])]
        assert all(0.7 <= g <= 1.5 for g in gaps), gaps

        r = w.lumoctl(home, "stats-interval", "0")
        assert r.returncode == 0, r.stderr
        module_records(listener, 0.2)  # a round that was on its way
        assert module_records(listener, 2.5) == [], "broadcast after the period was set to 0"

        # A discriminator is refused for this module-wide request.
        with L.Client(home) as c:
            assert c.request(L.MSG_SET_SESSION_STATS_INTERVAL, struct.pack("=IHH", 1, 1, 0)) == -22
        listener.close()
    finally:
        w.close()


def test_watch_stats_prints_each_round():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        w.start_lumod(home)
        with L.Client(home) as c:
            assert c.request(L.MSG_RX_SET_SESSION, S.rx_set_session(9, 1000000, flags=0)) == 0
        watch = subprocess.Popen(["nsenter", f"--net={home}", L.LUMOCTL, "--netns-dir", w.served,
                                  "watch", "--stats", "--json", "--count", "2"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(0.5)  # let it join the group
            assert w.lumoctl(home, "stats-interval", "1").returncode == 0
            out, err = watch.communicate(timeout=10)
            assert watch.returncode == 0, err
            lines = [json.loads(line) for line in out.splitlines()]
            assert len(lines) == 2, out
            for j in lines:
                assert [s["discriminator"] for s in j["sessions"]] == [9], j
                assert j["sessions"][0]["periodic"] and j["module"]["periodic"], j
            assert lines[1]["module"]["sequence"] == lines[0]["module"]["sequence"] + 1, lines
            # The text form: every line of a round after its arrival time, as watch stamps.
            text = subprocess.run(["nsenter", f"--net={home}", L.LUMOCTL, "--netns-dir",
                                   w.served, "watch", "--stats", "--count", "1"],
                                  capture_output=True, text=True, timeout=10)
            assert text.returncode == 0, text.stderr
            heading, *rounds = text.stdout.splitlines()
            assert heading == "watching periodic statistics (group 1)", text.stdout
            stamps = {line.split(" ", 1)[0] for line in rounds}
            assert len(stamps) == 1 and STAMP.match(stamps.pop()), text.stdout
            assert f"namespace {S.inode(home)}" in rounds[0], rounds
            assert rounds[1].split(" ", 1)[1] == "Sessions: 1", rounds
            assert rounds[3].split()[1] == "9", rounds
        finally:
            if watch.poll() is None:
                watch.kill()
                watch.wait()
            assert w.lumoctl(home, "stats-interval", "0").returncode == 0
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_rounds_every_period_until_stopped, test_watch_stats_prints_each_round])
