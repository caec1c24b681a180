"""A namespace that goes away takes its sessions and packets with it: lumod deletes them,
closes the namespace's endpoint and every descriptor it held there, its discriminators are free
for other namespaces, nothing of it fails or is sent any more, and namespaces that come and go
under traffic leave no descriptor, thread or memory behind."""

import os
import struct
import subprocess
import time

import lumo_live as L
import stats_live as S

PERIOD_US = 50000  # every packet's period; detection after three


def rx_set_session(disc, interval_us, latch=(), mult=3, flags=S.RX_SESSION_TIMER):
    """LUMO_MSG_RX_SET_SESSION payload (docs/protocol.md): socket type 0, no authentication,
    latching the packets `latch`, with a failure message carrying the discriminator."""
    failure_payload = struct.pack("=IB3xQ", disc, 1, disc)
    failure = L.HDR.pack(16 + len(failure_payload), S.MSG_SESSION_FAILURE, 0, 0, 0) + \
        failure_payload
    slots = list(latch) + [0] * (8 - len(latch))
    fixed = struct.pack("=IBBBB8II", disc, 0, flags, mult, 1, *slots, interval_us)
    return fixed + bytes(56) + struct.pack("=I", len(failure)) + failure


def install_pair(client, mine, peer, src, dst, period_us, detect_mult=3):
    """A packet `mine` sent to dst every period_us with Your Discriminator `peer`, and an armed
    session `mine` that latches it."""
    data = S.ipv4_udp(src, dst, S.bfd_packet(mine, peer, period_us))
    assert client.request(L.MSG_TX_SET_PACKET, S.tx_set_packet(mine, data, period_us)) == 0
    assert client.request(L.MSG_RX_SET_SESSION,
                          rx_set_session(mine, period_us, latch=[mine], mult=detect_mult)) == 0


def failures_seen(watcher, seconds):
    """Discriminators of the session failures broadcast to the watcher within `seconds`."""
    out = []
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return out
        buf = watcher.recv(left)
        if buf is None:
            return out
        assert buf != b"", "lumod closed the watcher's connection"
        for m in L.split(buf):
            if m[1] == S.MSG_SESSION_FAILURE:
                out.append(struct.unpack_from("=I", m[5])[0])


TIMERFD = "anon_inode:[timerfd]"


def usage(pid):
    """lumod's open descriptors (but those of /proc, which its namespace watcher opens for a
    moment, and the timerfds, one per timer thread: counted with the threads), the names of its
    threads and its resident memory (KiB)."""
    with open(f"/proc/{pid}/status") as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    fds = [f for f in L.fds_of(pid) if not f.startswith("/proc") and f != TIMERFD]
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return len(fds), sorted(names), rss


def wait_released(pid, inodes, timeout_s=30.0):
    """Waits until lumod holds no descriptor of the namespaces `inodes` any more: the last
    thing it lets go of a namespace, after its VRF, endpoint and sockets."""
    gone = {f"net:[{i}]" for i in inodes}
    assert L.wait_until(lambda: not gone & set(L.fds_of(pid)), timeout_s), \
        "lumod still holds removed namespaces"


def assert_no_growth(pid, before, rss_slack_kib):
    """No more descriptors than before; threads: lumod keeps one receive, softirq and work thread
    per CPU once a namespace or a timer needed it there (named kind/CPU), so besides those
    nothing new and no name twice, and no more timerfds than timer threads; memory within
    rss_slack_kib."""
    # A connection the test closed a moment ago may still be open on lumod's side.
    L.wait_until(lambda: usage(pid)[0] <= before[0], 2.0)
    fds, names, rss = usage(pid)
    assert fds <= before[0], (fds, before[0], L.fds_of(pid))
    assert len(names) == len(set(names)), names
    per_cpu = {f"{kind}/{cpu}" for kind in ("lumo_rx", "lumo_sirq", "lumo_kwork")
               for cpu in range(os.cpu_count())}
    assert set(names) <= set(before[1]) | per_cpu, (names, before[1])
    # Each timer thread (lumo_sirq/CPU) sleeps on a timerfd of its own, kept while it lives.
    timerfds = L.fds_of(pid).count(TIMERFD)
    assert timerfds <= sum(n.startswith("lumo_sirq/") for n in names), (timerfds, names)
    assert rss <= before[2] + rss_slack_kib, (rss, before[2])


class Setup:
    """lumod in `home` (unserved), and two served namespaces p and q joined by a veth pair with
    sessions exchanging packets every PERIOD_US: the traffic that goes on throughout. A process
    lives in q for the test's life, so that links can be moved into q by pid."""

    def __init__(self, w):
        self.w = w
        self.home = w.add_netns("home", served=False)
        self.pair = S.Pair(w, "p", "q")
        self.q_holder = subprocess.Popen(["nsenter", f"--net={self.pair.b}", "sleep", "600"])
        w.procs.append(self.q_holder)
        self.q_holder.log = open(os.devnull, "a+")
        self.lumod = w.start_lumod(self.home)
        assert L.wait_until(lambda: S.served(self.pair.a) and S.served(self.pair.b), 5.0)
        S.start_sessions(self.pair, 0x10, 0x20, PERIOD_US)
        self.watcher = L.Client(self.home)
        assert self.watcher.join(2) == 0  # session failures of every namespace

    def add_gone(self, name, subnet):
        """A served namespace joined to q by a veth pair: NAME 10.SUBNET.0.1, q 10.SUBNET.0.2."""
        ns = self.w.add_netns(name)
        dev_q = f"g{subnet}"
        L.run(["nsenter", f"--net={ns}", "ip", "link", "add", "va", "type", "veth", "peer",
               "name", dev_q])
        L.run(["nsenter", f"--net={ns}", "ip", "link", "set", dev_q, "netns",
               str(self.q_holder.pid)])
        for where, dev, addr in ((ns, "va", f"10.{subnet}.0.1/24"),
                                 (self.pair.b, dev_q, f"10.{subnet}.0.2/24")):
            L.run(["nsenter", f"--net={where}", "ip", "addr", "add", addr, "dev", dev])
            L.run(["nsenter", f"--net={where}", "ip", "link", "set", dev, "up"])
        assert L.wait_until(lambda: S.served(ns), 5.0), f"{name} never served"
        return ns


def cycle(s, subnet, discs):
    """One namespace with its sessions and packets exchanging packets with q, then removed.
    Returns the time from its removal to the close of the connection the test holds to it, and
    the failures broadcast meanwhile and shortly after."""
    gone = s.add_gone(f"gone{subnet}", subnet)
    # The test process lives outside the namespace: this connection does not keep it in use.
    client = L.Client(gone)
    with L.Client(s.pair.b) as q:
        for d in discs:
            peer = d | 0x8000
            install_pair(client, d, peer, f"10.{subnet}.0.1", f"10.{subnet}.0.2", PERIOD_US)
            install_pair(q, peer, d, f"10.{subnet}.0.2", f"10.{subnet}.0.1", PERIOD_US)
    # Both sides hear each other: no failure while the namespace lives.
    assert not [f for f in failures_seen(s.watcher, 0.5) if f in discs]

    gone_id = os.stat(gone).st_ino
    s.w.remove_netns(gone)
    removed = time.monotonic()
    assert client.recv(5.0) == b"", "the connection to the removed namespace stays open"
    closed_after = time.monotonic() - removed
    client.close()
    wait_released(s.lumod.pid, [gone_id])
    # q's halves fail (their peer is gone); the removed namespace's own sessions never do.
    failures = failures_seen(s.watcher, 1.0)
    with L.Client(s.pair.b) as q:
        for d in discs:
            peer = d | 0x8000
            assert q.request(L.MSG_TX_DELETE_PACKET, struct.pack("=I", peer)) == 0
            assert q.request(L.MSG_RX_DELETE_SESSION, struct.pack("=I", peer)) == 0
    return closed_after, failures


CHURN_ROUNDS, CHURN_BATCH = 5, 50


def churn_round(w, s, first, count=CHURN_BATCH, install=True):
    """`count` namespaces made in parallel, each (with `install`) with two sessions and two
    packets that send to 127.0.0.1 in it; then all removed at once. Returns once lumod has let
    them all go."""
    paths = [os.path.join(w.served, f"churn{first + i}") for i in range(count)]
    for p in paths:
        open(p, "w").close()
        w.namespaces.append(p)
    makers = [subprocess.Popen(["unshare", f"--net={p}", "ip", "link", "set", "lo", "up"])
              for p in paths]
    assert all(m.wait() == 0 for m in makers)
    assert L.wait_until(lambda: all(S.served(p) for p in paths), 30.0), "not every one served"
    for k, p in enumerate(paths if install else []):
        with L.Client(p) as c:
            for j in range(2):
                d = 0x10000 + (first + k) * 2 + j
                data = S.ipv4_udp("127.0.0.1", "127.0.0.1", S.bfd_packet(d, d, PERIOD_US))
                assert c.request(L.MSG_TX_SET_PACKET, S.tx_set_packet(d, data, PERIOD_US)) == 0
                # Detection far beyond the namespace's life: a failure would be a leaked timer.
                assert c.request(L.MSG_RX_SET_SESSION,
                                 rx_set_session(d, 2000000, latch=[d], mult=5)) == 0
    inodes = [os.stat(p).st_ino for p in paths]
    for p in paths:
        w.remove_netns(p)
    wait_released(s.lumod.pid, inodes)
    assert S.vrf_count(s.home) == 3, S.vrf_count(s.home)


def p_session(w, s):
    """The statistics record of p's session, which hears q."""
    j = S.lumoctl_json(w, s.home, "--netns", "p", "stats")
    [session] = j["vrfs"][0]["sessions"]
    return session


def warm_up(w, s, pid):
    """Brings lumod to its steady size: a receive thread on every CPU it may use (they are made
    as namespaces arrive and kept for the process's life) and the allocator's pools filled."""
    churn_round(w, s, 100000, count=len(os.sched_getaffinity(pid)) + 1, install=False)


def test_removed_namespace_takes_its_sessions_and_packets():
    w = L.World()
    try:
        s = Setup(w)
        pid = s.lumod.pid
        warm_up(w, s, pid)
        cycle(s, 31, [0x100 + i for i in range(8)])
        before = usage(pid)

        discs = [0x200 + i for i in range(8)]
        closed_after, failures = cycle(s, 32, discs)
        assert closed_after <= 1.0, f"endpoint closed {closed_after:.2f} s after the removal"
        assert not [f for f in failures if f in discs], failures
        assert [f for f in failures if f & 0x8000], "no failure came through at all"

        # The discriminators are free for another namespace: q takes them.
        with L.Client(s.pair.b) as q:
            for d in discs:
                data = S.ipv4_udp("10.0.0.2", "10.0.0.1", S.bfd_packet(d, 1, 1000000))
                assert q.request(L.MSG_TX_SET_PACKET, S.tx_set_packet(d, data, 1000000)) == 0
                assert q.request(L.MSG_RX_SET_SESSION,
                                 rx_set_session(d, 1000000, flags=0)) == 0
            j = S.lumoctl_json(w, s.home, "--netns", "q", "sync", "--dump")
            assert set(discs) <= set(j["packets"]), j
            assert set(discs) <= {x["discriminator"] for x in j["sessions"]}, j
            for d in discs:
                assert q.request(L.MSG_TX_DELETE_PACKET, struct.pack("=I", d)) == 0
                assert q.request(L.MSG_RX_DELETE_SESSION, struct.pack("=I", d)) == 0

        # lumod holds what it held before the namespace came. Memory: glibc keeps freed
        # chunks in its arenas and per-thread caches, which a cycle may leave a little larger
        # (16 KiB measured): allow 256 KiB, while a namespace kept alive costs about 400 KiB
        # resident here (its receive ring and sockets) besides its descriptors.
        assert_no_growth(pid, before, 256)
        assert S.vrf_count(s.home) == 3, S.vrf_count(s.home)
        assert w.stop(s.lumod) == 0, w.log_of(s.lumod)
    finally:
        w.close()


def test_namespaces_coming_and_going_under_traffic_leave_nothing_behind():
    w = L.World()
    try:
        s = Setup(w)
        pid = s.lumod.pid
        warm_up(w, s, pid)
        before = usage(pid)
        heard, started = p_session(w, s)["packets"], time.monotonic()
        for r in range(CHURN_ROUNDS):
            churn_round(w, s, r * CHURN_BATCH)
        churned = {0x10000 + i for i in range(2 * CHURN_ROUNDS * CHURN_BATCH)}

        # Memory: glibc keeps freed chunks in its arenas and per-thread caches, and the first
        # round with sessions and packets sizes them (560 KiB measured): allow 2 MiB for 250
        # namespaces (8 KiB each), while a namespace kept alive costs about 400 KiB resident
        # here (its receive ring and sockets): 100 MiB for 250.
        assert_no_growth(pid, before, 2048)
        # Nothing of the churned namespaces failed, and the traffic between p and q went on:
        # p heard q's 20 packets a second for most of the time.
        failures = failures_seen(s.watcher, 0.2)
        assert not churned & set(failures), failures
        expected = heard + 10 * (time.monotonic() - started)
        assert p_session(w, s)["packets"] >= expected, (expected, p_session(w, s))
        assert w.stop(s.lumod) == 0, w.log_of(s.lumod)
    finally:
        w.close()


if __name__ == "__main__":
    L.main([test_removed_namespace_takes_its_sessions_and_packets,
            test_namespaces_coming_and_going_under_traffic_leave_nothing_behind])
