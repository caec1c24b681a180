"""Shared-memory statistics against lumod --toggle_BfdShmemStats_enabled: sessions and packets
exchanging packets between two namespaces are mirrored into /dev/shm, where a reader without
any privilege (docs/examples/read_shm.py run as nobody, and `lumoctl shm`) finds every session's,
packet's and VRF's entry with growing counts; when lumod stops, the objects are gone."""

import json
import os
import signal
import struct
import subprocess
import sys
import time

import lumo_live as L
import stats_live as S
import test_json as J

DISC_A, DISC_B = 0x31, 0x42
PERIOD_US = 100000
TABLES = ("bfdStats-tx", "bfdStats-rx", "bfdStats-module")
READ_SHM = os.path.join(L.HERE, "..", "..", "docs", "examples", "read_shm.py")
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "--inh-caps=-all", "--"]


def read_table(which):
    """The table decoded by the example reader, run as nobody; checked by the JSON rules."""
    r = subprocess.run([*AS_NOBODY, sys.executable, READ_SHM, "--json", which],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, (which, r.stderr)
    doc = json.loads(r.stdout)
    J.check(doc, f"read_shm.py {which}")
    assert list(doc) == [which], doc
    return doc[which]


def shape(doc):
    """The names of a document and of everything in it (a list by its first element)."""
    if isinstance(doc, dict):
        return {k: shape(v) for k, v in doc.items()}
    if isinstance(doc, list):
        return [shape(doc[0])] if doc else []
    return None


def by_key(table, key):
    return {e[key]: e for e in table["entries"]}


def test_tables_follow_the_sessions_and_go_with_lumod():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        pair = S.Pair(w)
        lumod = w.start_lumod(home, "--toggle_BfdShmemStats_enabled")
        assert L.wait_until(lambda: S.served(pair.a) and S.served(pair.b), 5.0)
        S.start_sessions(pair, DISC_A, DISC_B, PERIOD_US)
        time.sleep(1.0)

        first = {t: read_table(t) for t in ("tx", "rx", "module")}
        for t in first.values():
            assert t["writer_pid"] == lumod.pid and t["closed"] is False, t
        time.sleep(1.0)
        second = {t: read_table(t) for t in ("tx", "rx", "module")}

        tx1, tx2 = by_key(first["tx"], "discriminator"), by_key(second["tx"], "discriminator")
        rx1, rx2 = by_key(first["rx"], "discriminator"), by_key(second["rx"], "discriminator")
        for disc in (DISC_A, DISC_B):
            assert tx1[disc]["sent"] >= 3 and tx2[disc]["sent"] >= tx1[disc]["sent"] + 5, \
                (tx1[disc], tx2[disc])
            assert tx2[disc]["tx_errors"] == 0 and tx2[disc]["periodic"] is False, tx2[disc]
            assert rx1[disc]["packets"] >= 3 and \
                rx2[disc]["packets"] >= rx1[disc]["packets"] + 5, (rx1[disc], rx2[disc])
            assert rx2[disc]["passed_up"] >= 1 and rx2[disc]["timeouts"] == 0, rx2[disc]
        assert sorted(tx2) == sorted(rx2) == [DISC_A, DISC_B], (tx2, rx2)

        # One entry per VRF, keyed by its namespace's identifier.
        md = by_key(second["module"], "namespace_id")
        for ns in (pair.a, pair.b):
            m = md[S.inode(ns)]
            assert m["rx_sessions"] == 1 and m["tx_packets"] == 1, m
            assert m["rx_invalid"] == 0, m
        assert S.inode(home) in md, md

        # lumoctl reads the same tables without privileges and without lumod's endpoint.
        r = subprocess.run([*AS_NOBODY, L.LUMOCTL, "shm", "--json"], capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        j = json.loads(r.stdout)
        assert sorted(e["discriminator"] for e in j["rx"]["entries"]) == [DISC_A, DISC_B], j
        assert all(e["packets"] >= rx2[e["discriminator"]]["packets"]
                   for e in j["rx"]["entries"]), j
        assert S.inode(pair.a) in [e["namespace_id"] for e in j["module"]["entries"]], j
        # Its text form: one line per entry, by the same names.
        r = subprocess.run([*AS_NOBODY, sys.executable, READ_SHM, "rx"], capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        heading, *lines = r.stdout.splitlines()
        assert heading.startswith("bfdStats-rx: 2 of "), r.stdout
        assert [line.split()[0] for line in lines] == \
            [f"discriminator={DISC_A}", f"discriminator={DISC_B}"], r.stdout
        assert all("interval_us.avg=" in line and "delay_us.min=-" in line for line in lines), \
            r.stdout
        # The example reader and lumoctl give the same documents, name for name.
        for t in ("tx", "rx", "module"):
            assert shape(second[t]) == shape(j[t]), (t, second[t], j[t])
        r = subprocess.run([*AS_NOBODY, L.LUMOCTL, "shm", "tx"], capture_output=True,
                           text=True, timeout=30)
        assert r.returncode == 0 and "Packets: 2" in r.stdout, (r.stdout, r.stderr)

        # A deleted session's entry goes at once.
        with L.Client(pair.b) as c:
            assert c.request(L.MSG_RX_DELETE_SESSION, struct.pack("=I", DISC_B)) == 0
        assert sorted(by_key(read_table("rx"), "discriminator")) == [DISC_A]

        assert w.stop(lumod, signal.SIGTERM) == 0, w.log_of(lumod)[-2000:]
        for name in TABLES:
            assert not os.path.exists(os.path.join("/dev/shm", name)), name
        r = subprocess.run([*AS_NOBODY, L.LUMOCTL, "shm"], capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 1 and "No such file or directory" in r.stderr, r.stderr
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_tables_follow_the_sessions_and_go_with_lumod])
