"""Namespace churn against lumod: while 250 namespaces, each with a veth pair, are created in
lumod's folder and removed again, sessions at 3 x 50 ms between two other served namespaces
keep receiving: no failure is reported, no session times out and no receive ring drops a frame.
"""

import re
import threading
import time

import lumo_live as L
import stats_live as S

PERIOD_US = 50000
CHURN = 250
SESSIONS = ((0x11, 0x12), (0x21, 0x22), (0x31, 0x32), (0x41, 0x42))
DROP_REPORT = re.compile(r"receive ring of interface \d+ in namespace \d+ dropped")


class Failures:
    """Session failure messages broadcast on group 2 of a namespace, collected in a thread."""

    def __init__(self, ns_path):
        self.client = L.Client(ns_path)
        assert self.client.join(2) == 0
        self.got = []
        self.running = True
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        while self.running:
            buf = self.client.recv(0.1)
            if buf:
                self.got += [m for m in L.split(buf) if m[1] == S.MSG_SESSION_FAILURE]

    def close(self):
        self.running = False
        self.thread.join()
        self.client.close()


def churn(world, count):
    """Creates `count` served namespaces with a veth pair each, then removes them all."""
    paths = []
    for i in range(count):
        # As `ip netns add` then `ip link add`: lumod may serve the namespace before the veth
        # exists or after.
        path = world.add_netns(f"churn{i}")
        L.run(["nsenter", f"--net={path}", "sh", "-c",
               "ip link add c0 type veth peer name c1 && ip link set c0 up && ip link set c1 up"])
        paths.append(path)
    for path in paths:
        world.remove_netns(path)


def counters(pair):
    """The receive counters of every session, by discriminator."""
    return {d: S.session_counters(ns, d) for a, b in SESSIONS
            for ns, d in ((pair.a, a), (pair.b, b))}


def test_sessions_survive_namespace_churn():
    w = L.World()
    failures = []
    try:
        home = w.add_netns("home", served=False)
        lumod = w.start_lumod(home)
        pair = S.Pair(w)
        assert L.wait_until(lambda: S.served(pair.a) and S.served(pair.b), 10.0)
        failures = [Failures(ns) for ns in (home, pair.a, pair.b)]
        for disc_a, disc_b in SESSIONS:
            S.start_sessions(pair, disc_a, disc_b, PERIOD_US)
        time.sleep(0.5)  # every session has received its first packets
        before = counters(pair)
        assert all(c["packets"] > 0 and c["timeouts"] == 0 for c in before.values()), before

        started = time.monotonic()
        churn(w, CHURN)
        assert L.wait_until(lambda: S.vrf_count(home) == 3, 30.0), S.vrf_count(home)
        print(f"churn of {CHURN} namespaces took {time.monotonic() - started:.1f} s")
        time.sleep(0.3)

        after = counters(pair)
        for d, c in after.items():
            assert c["timeouts"] == 0, (hex(d), after)
            assert c["packets"] > before[d]["packets"], (hex(d), before, after)
        assert [f.got for f in failures] == [[], [], []], [f.got for f in failures]
        log = w.log_of(lumod)
        assert not DROP_REPORT.search(log), log
        assert lumod.poll() is None, log
    finally:
        for f in failures:
            f.close()
        w.close()


if __name__ == "__main__":
    L.main([test_sessions_survive_namespace_churn])
