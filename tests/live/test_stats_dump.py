"""Statistics and sync dumps against lumod: sessions exchanging packets between two namespaces,
the all-VRF walk over several namespaces, and a requester that goes away in the middle of a
dump."""

import struct
import time

import lumo_live as L
import stats_live as S

DISC_A, DISC_B = 0x10, 0x20
PERIOD_US = 100000


def test_stats_and_sync_of_sessions_between_two_namespaces():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        pair = S.Pair(w)
        w.start_lumod(home)
        assert L.wait_until(lambda: S.served(pair.a) and S.served(pair.b), 5.0)
        S.start_sessions(pair, DISC_A, DISC_B, PERIOD_US)
        time.sleep(2.0)

        j = S.lumoctl_json(w, home, "--netns", "a", "stats", "--module")
        assert len(j["vrfs"]) == 1, j
        vrf = j["vrfs"][0]
        [session] = vrf["sessions"]
        assert session["discriminator"] == DISC_A, session
        assert session["packets"] >= 10, session
        # No jitter: the intervals are the period, give or take the timer resolution.
        assert 50000 <= session["interval_us"]["avg"] <= 200000, session
        assert session["passed_up"] >= 1 and session["timeouts"] == 0, session
        assert session["auth_failures"] == 0 and not session["periodic"], session
        [packet] = vrf["packets"]
        assert packet["discriminator"] == DISC_A, packet
        assert packet["sent"] >= 10 and packet["tx_errors"] == 0, packet
        assert 50000 <= packet["interval_us"]["avg"] <= 200000, packet
        assert sum(packet["buckets"]) == packet["sent"] - 1, packet
        module = vrf["module"]
        assert module["rx_sessions"] == 1 and module["tx_packets"] == 1, module
        assert module["rx_invalid"] == 0, module

        # The single read finds the discriminator of the other namespace from here.
        j = S.lumoctl_json(w, home, "stats", "--disc", str(DISC_B))
        [vrf] = j["vrfs"]
        assert [s["discriminator"] for s in vrf["sessions"]] == [DISC_B], j
        assert [p["discriminator"] for p in vrf["packets"]] == [DISC_B], j
        r = w.lumoctl(home, "stats", "--disc", "99")
        assert r.returncode == 1 and "No such file or directory" in r.stderr, r.stderr

        # The sync dump: the session with the last packet passed up, armed, then the packet.
        j = S.lumoctl_json(w, home, "--netns", "a", "sync", "--dump")
        [s] = j["sessions"]
        assert s["discriminator"] == DISC_A and s["timer_enabled"], s
        frame = bytes.fromhex(s["packet"]["frame"])
        assert s["packet"]["packet_len"] == len(frame) == 14 + 20 + 8 + 24, s
        bfd = frame[s["packet"]["bfd_offset"]:]
        assert struct.unpack("!II", bfd[4:12]) == (DISC_B, DISC_A), bfd.hex()
        assert j["packets"] == [DISC_A], j

        # Clearing after reading.
        S.lumoctl_json(w, home, "--netns", "a", "stats", "--clear")
        j = S.lumoctl_json(w, home, "--netns", "a", "stats")
        assert j["vrfs"][0]["sessions"][0]["packets"] <= 3, j
        r = w.lumoctl(home, "--netns", "a", "stats", "--module")
        assert r.returncode == 0 and "Sessions: 1" in r.stdout and "rx_invalid 0" in r.stdout, \
            r.stdout
    finally:
        w.close()


def test_all_vrf_dump_lists_every_namespace_newest_first():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        w.start_lumod(home)
        names = []
        for i in range(1, 6):
            ns = w.add_netns(f"n{i}")
            assert L.wait_until(lambda: S.served(ns), 5.0), f"n{i} never served"
            with L.Client(ns) as c:
                assert c.request(L.MSG_RX_SET_SESSION, S.rx_set_session(100 + i, 1000000,
                                                                        flags=0)) == 0
            names.append(ns)
        j = S.lumoctl_json(w, home, "stats", "--all-vrfs", "--module")
        got = [[s["discriminator"] for s in v["sessions"]] for v in j["vrfs"]]
        assert got == [[105], [104], [103], [102], [101], []], got
        assert [v["module"]["rx_sessions"] for v in j["vrfs"]] == [1, 1, 1, 1, 1, 0], j
        # The table says which is which.
        r = w.lumoctl(names[2], "stats", "--all-vrfs")
        assert r.returncode == 0, r.stderr
        assert "VRF 1 of 6 (newest)" in r.stdout and "VRF 6 of 6 (default)" in r.stdout, \
            r.stdout
    finally:
        w.close()


def test_requester_closing_mid_dump_leaves_no_reference():
    w = L.World()
    try:
        home = w.add_netns("home", served=False)
        # A small output queue, so that the dump waits for the requester to read once the
        # connection's socket buffer (8 MiB of accounted memory) is full as well.
        lumod = w.start_lumod(home, "--client-queue-bytes", "65536")
        x = w.add_netns("x")
        assert L.wait_until(lambda: S.served(x), 5.0)
        with L.Client(x) as c:
            batch = b""
            for d in range(1, 50001):  # 10 MB of records: more than the buffers hold
                data = S.ipv4_udp("10.9.0.1", "10.9.0.2", S.bfd_packet(d, 0, 1000000))
                batch += L.message(L.MSG_TX_SET_PACKET, L.NLM_F_REQUEST, d, c.port,
                                   S.tx_set_packet(d, data, 1000000))
                if len(batch) > 60000:
                    c.send(batch)
                    batch = b""
            c.send(batch)
            assert c.status()["vrf_present"] == 1
        assert S.vrf_count(home) == 2

        # An all-VRF dump starts at x, the newest VRF; its requester reads one buffer and goes.
        c = L.Client(home)
        c.send(L.message(S.MSG_GET_STATS, L.NLM_F_REQUEST | L.NLM_F_DUMP, 1, c.port,
                         S.get_stats(0, S.GET_STATS_ALL_VRFS)))
        first = L.split(c.recv(5.0))
        assert first and first[0][1] == L.MSG_TX_STATS, first[:1]
        c.close()

        # x is released once its namespace goes: nothing kept a reference on it.
        assert w.lumoctl(home, "debug", "2").returncode == 0
        w.remove_netns(x)
        assert L.wait_until(lambda: "lumo Netlink: Destroyed vrf" in w.log_of(lumod), 5.0), \
            w.log_of(lumod)[-2000:]
        assert S.vrf_count(home) == 1
        assert lumod.poll() is None
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_stats_and_sync_of_sessions_between_two_namespaces,
            test_all_vrf_dump_lists_every_namespace_newest_first,
            test_requester_closing_mid_dump_leaves_no_reference])
