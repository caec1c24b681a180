"""Every --json output of lumoctl and lumo-agent, read as a script reads it: one name for one
quantity, null where nothing was recorded (never a sentinel), clocks named by their suffix,
and a namespace id on every VRF."""

import json
import os
import re
import subprocess
import time

import lumo_live as L
import stats_live as S
import test_agent_cli as A

DISC_A, DISC_B = 0x11, 0x22
PERIOD_US = 50000

# Names that the schema gives another name (or that carried a raw clock).
RETIRED = {"count", "interval_mean_us", "interval_avg_us", "mean", "length", "key",
           "last_change", "last_rx", "last_tx", "time", "sec", "nsec"}
# Values lumod uses for "nothing recorded yet".
SENTINELS = {68719476, 0xFFFFFFFF}
UTC = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3})?Z$")


def check(doc, where, path="$"):
    """Walks one document; returns the number of values checked."""
    n = 1
    if isinstance(doc, dict):
        for k, v in doc.items():
            at = f"{path}.{k}"
            assert k not in RETIRED, (where, at)
            if k.endswith("_utc"):
                assert v is None or (isinstance(v, str) and UTC.match(v)), (where, at, v)
            elif k.endswith("_monotonic_raw_s") or k.endswith("_for_s"):
                assert v is None or (isinstance(v, (int, float)) and v >= 0), (where, at, v)
            n += check(v, where, at)
    elif isinstance(doc, list):
        for i, v in enumerate(doc):
            n += check(v, where, f"{path}[{i}]")
    elif isinstance(doc, int) and not isinstance(doc, bool):
        assert doc not in SENTINELS, (where, path, doc)
    return n


def lumoctl(w, ns, *args):
    r = w.lumoctl(ns, *args)
    assert r.returncode == 0, (args, r.stdout, r.stderr)
    return [json.loads(line) for line in r.stdout.splitlines()] if "watch" in args else \
        [json.loads(r.stdout)]


def test_lumoctl_json():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        pair = S.Pair(w)
        w.start_lumod(home)
        assert L.wait_until(lambda: S.served(pair.a) and S.served(pair.b), 15.0)
        # The first packet of a's session is a packet change: the watch sees it.
        watch = subprocess.Popen(["nsenter", f"--net={pair.a}", L.LUMOCTL, "--netns-dir",
                                  w.served, "watch", "-j", "--count", "1"],
                                 stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        S.start_sessions(pair, DISC_A, DISC_B, PERIOD_US)
        out, _ = watch.communicate(timeout=20)
        docs = {"watch": [json.loads(line) for line in out.splitlines()]}
        assert [d["type"] for d in docs["watch"]] == ["packet_change"], docs["watch"]
        assert all("packet_len" in d and UTC.match(d["time_utc"]) for d in docs["watch"])
        time.sleep(0.5)

        w.lumoctl(home, "stats-interval", "1", check=True)
        docs["watch --stats"] = lumoctl(w, home, "watch", "--stats", "-j", "--count", "1")
        w.lumoctl(home, "stats-interval", "0", check=True)
        docs["status"] = lumoctl(w, pair.a, "-j", "status")
        docs["stats"] = lumoctl(w, pair.a, "stats", "-j")
        docs["stats --module"] = lumoctl(w, pair.a, "stats", "-j", "--module")
        docs["stats --disc"] = lumoctl(w, pair.a, "stats", "-j", "--disc", str(DISC_A))
        docs["stats --all-vrfs"] = lumoctl(w, home, "stats", "--all-vrfs", "--json")
        docs["sync"] = lumoctl(w, pair.a, "sync", "--json")
        for where, got in docs.items():
            for d in got:
                assert check(d, where) > 1, where

        # What each quantity is called, once it exists.
        vrf = docs["stats --module"][0]["vrfs"][0]
        assert vrf["namespace_id"] == S.inode(pair.a), vrf
        session, packet = vrf["sessions"][0], vrf["packets"][0]
        assert session["packets"] >= 5 and packet["sent"] >= 5, (session, packet)
        assert set(session["interval_us"]) == set(packet["interval_us"]) == {"min", "avg", "max"}
        assert session["interval_us"]["min"] > 0 and packet["interval_us"]["avg"] > 0
        # The peer sends no timestamps: no delay was measured.
        assert session["delay_us"] == {"min": None, "avg": None, "max": None, "last": None}
        assert session["last_rx_monotonic_raw_s"] > 0 and packet["last_tx_monotonic_raw_s"] > 0
        assert UTC.match(session["time_utc"]) and UTC.match(vrf["module"]["time_utc"])
        assert vrf["module"]["rx_sessions"] == 1 and vrf["module"]["tx_packets"] == 1, vrf
        ids = [v["namespace_id"] for v in docs["stats --all-vrfs"][0]["vrfs"]]
        assert sorted(ids) == sorted(S.inode(p) for p in (home, pair.a, pair.b)), ids
        assert docs["sync"][0]["sessions"][0]["packet"]["packet_len"] == 14 + 20 + 8 + 24
        assert docs["status"][0]["namespace_id"] == S.inode(pair.a)
        stats = docs["watch --stats"][0]
        assert "namespace_id" in stats and stats["module"]["periodic"], stats
    finally:
        w.close()


def test_lumo_agent_and_shm_json():
    a = A.Agent("--toggle_BfdShmemStats_enabled")
    try:
        a.write_config(["p1", "p2"])
        a.w.start_agent(a.ns, a.config, a.socket)
        docs = {
            "agent status": json.loads(a.agent("status", "-j", "--socket", a.socket).stdout),
            "agent status PEER": json.loads(a.agent("status", "-j", "p1", "--socket",
                                                    a.socket).stdout),
        }
        for args in (["shm", "-j"], ["stats", "-j"], ["stats", "-j", "--module"]):
            docs["lumoctl " + " ".join(args)] = lumoctl(a.w, a.ns, *args)[0]
        for where, d in docs.items():
            assert check(d, where) > 1, where
        p1 = docs["agent status PEER"]
        same = next(p for p in docs["agent status"]["peers"] if p["name"] == "p1")
        assert set(p1) == set(same) and p1["local_discriminator"] == same["local_discriminator"]
        # The agent's records of lumod's statistics are lumoctl's.
        shm = docs["lumoctl shm -j"]
        for side, table in (("lumod_rx", "rx"), ("lumod_tx", "tx")):
            entry = next(e for e in shm[table]["entries"]
                         if e["discriminator"] == p1["local_discriminator"])
            assert set(p1[side]) == set(entry), (side, p1[side], entry)
        assert p1["lumod_rx"]["delay_us"]["min"] is None, p1
        assert UTC.match(p1["last_change_utc"]) and p1["state_for_s"] >= 0, p1
        assert shm["module"]["entries"][0]["namespace_id"] > 0, shm
        module = docs["lumoctl stats -j --module"]["vrfs"][0]
        assert module["namespace_id"] == os.stat(a.ns).st_ino, module
        assert len(module["sessions"]) == 2, module
    finally:
        a.close()


if __name__ == "__main__":
    L.main([test_lumoctl_json, test_lumo_agent_and_shm_json])
