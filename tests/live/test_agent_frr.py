"""lumo-agent against FRR's bfdd, a BFD daemon that has nothing to do with lumo: lumod and the
agent in namespace `dut`, bfdd alone (no zebra, its own configuration, state and sockets in the
test's folder) in namespace `peer`, a veth pair between them.

- IPv4 and IPv6 single-hop sessions come Up on both sides;
- a change of interval on either side goes through a Poll Sequence and both sides apply it;
- the agent stopped (SIGSTOP) for 10 seconds with the session Up: no flap on either side, since
  lumod keeps transmitting and absorbing;
- the agent killed and started again: it takes the running session over without a flap;
- sessions that failed under the agent before it was killed, or while no agent ran, come Up
  again once the links are back and the agent restarted;
- a cut link brings both sides Down within the detection time (plus slack for polling the two
  daemons), and restoring it brings them Up again;
- a failure while the agent is stopped is still detected by lumod, and the latch advertises it
  on the wire (Down, diagnostic 1) without the agent;
- a peer in another namespace (`lag2vrf`, served by lumod as a VRF of its own, reached over a
  second veth pair) runs on a connection of its own and is taken over like the others;
- a peer removed by a reload advertises AdminDown (diagnostic 7): bfdd goes Down because its
  neighbour said so, not by a time-out, and the session then leaves lumod; a peer whose
  session changed (its interface) is set up anew only after that;
- an agent restarted with other intervals takes the session over and changes them through a
  Poll Sequence, without a flap;
- the other namespace deleted: its peer is dropped, the agent and the other peers run on.
"""

import json
import os
import signal
import subprocess
import sys
import time

import lumo_live as L


DUT_V4, PEER_V4 = "10.98.0.1", "10.98.0.2"
DUT_V6, PEER_V6 = "fd00:98::1", "fd00:98::2"
VRF_V4, PEER_VRF_V4 = "10.97.0.1", "10.97.0.2"  # the served namespace and its link to the peer
VRF_NS = "lag2vrf"
INTERVAL_MS = 300
UP_TIMEOUT_S = 20.0
DOWN_SLACK_S = 2.0  # on top of the detection time: polling both daemons on a shared machine


class Setup:
    def __init__(self):
        if not L.frr_installed():
            print("skipped: FRR (bfdd, vtysh) is not installed")
            sys.exit(L.SKIP)
        self.w = L.World()
        self.agent = self.bfdd = None
        try:
            self.dut_ns = self.w.add_netns("dut", served=False)
            self.peer_ns = self.w.add_netns("peer", served=False)
            self.ip(self.dut_ns, "link", "add", "vd", "type", "veth", "peer", "name", "vp")
            self.ip(self.dut_ns, "link", "set", "vp", "netns", self.peer_ns)
            for ns, dev, v4, v6 in ((self.dut_ns, "vd", DUT_V4, DUT_V6),
                                    (self.peer_ns, "vp", PEER_V4, PEER_V6)):
                self.ip(ns, "addr", "add", f"{v4}/24", "dev", dev)
                # The addresses outlive a cut of the link, as on a router.
                L.run(["nsenter", f"--net={ns}", "sysctl", "-q", "-w",
                       f"net.ipv6.conf.{dev}.keep_addr_on_down=1"])
                self.ip(ns, "-6", "addr", "add", f"{v6}/64", "dev", dev, "nodad")
                self.ip(ns, "link", "set", dev, "up")
            self.vrf_ns = self.w.add_netns(VRF_NS, served=True)
            self.ip(self.vrf_ns, "link", "add", "lag2vn", "type", "veth", "peer", "name",
                    "lag2vp")
            self.ip(self.vrf_ns, "link", "set", "lag2vp", "netns", self.peer_ns)
            for ns, dev, v4 in ((self.vrf_ns, "lag2vn", VRF_V4),
                                (self.peer_ns, "lag2vp", PEER_VRF_V4)):
                self.ip(ns, "addr", "add", f"{v4}/24", "dev", dev)
                self.ip(ns, "link", "set", dev, "up")
            self.lumod = self.w.start_lumod(self.dut_ns)
            self.start_bfdd()
            self.config = os.path.join(self.w.root, "lumo-agent.conf")
            self.status_socket = os.path.join(self.w.root, "agent", "status.sock")
            self.write_config(INTERVAL_MS)
            self.start_agent()
        except BaseException:
            self.close()
            raise

    def write_config(self, v4_tx_ms, with_v6=True, v6_interface="vd"):
        with open(self.config, "w") as f:
            f.write(f"[agent]\nstatus-socket = {self.status_socket}\n"
                    f"netns-dir = {self.w.served}\n\n"
                    f"[peer frr]\nlocal = {DUT_V4}\nremote = {PEER_V4}\ninterface = vd\n"
                    f"desired-min-tx-ms = {v4_tx_ms}\n"
                    f"required-min-rx-ms = {INTERVAL_MS}\ndetect-mult = 3\n\n"
                    f"[peer frr-ns]\nlocal = {VRF_V4}\nremote = {PEER_VRF_V4}\n"
                    f"interface = lag2vn\nnetns = {VRF_NS}\n"
                    f"desired-min-tx-ms = {INTERVAL_MS}\n"
                    f"required-min-rx-ms = {INTERVAL_MS}\n\n")
            if with_v6:
                f.write(f"[peer frr-v6]\nlocal = {DUT_V6}\nremote = {PEER_V6}\n"
                        f"desired-min-tx-ms = {INTERVAL_MS}\n"
                        f"required-min-rx-ms = {INTERVAL_MS}\n")
                if v6_interface:
                    f.write(f"interface = {v6_interface}\n")

    @staticmethod
    def ip(ns, *args):
        L.run(["nsenter", f"--net={ns}", "ip", *args])

    def start_bfdd(self):
        d = os.path.join(self.w.root, "frr")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "bfdd.conf")
        with open(conf, "w") as f:
            f.write("bfd\n"
                    f" peer {DUT_V4} local-address {PEER_V4}\n"
                    f"  receive-interval {INTERVAL_MS}\n"
                    f"  transmit-interval {INTERVAL_MS}\n"
                    "  detect-multiplier 3\n"
                    " !\n"
                    f" peer {DUT_V6} local-address {PEER_V6}\n"
                    f"  receive-interval {INTERVAL_MS}\n"
                    f"  transmit-interval {INTERVAL_MS}\n"
                    " !\n"
                    f" peer {VRF_V4} local-address {PEER_VRF_V4}\n"
                    f"  receive-interval {INTERVAL_MS}\n"
                    f"  transmit-interval {INTERVAL_MS}\n"
                    " !\n!\n")
        self.frr_dir = d
        self.bfdd = L.spawn_bfdd(self.w, self.peer_ns, d, conf)

    def start_agent(self):
        self.agent = self.w.start_agent(self.dut_ns, self.config, self.status_socket)

    def kill_agent(self):
        """kill -9: the agent leaves its sessions in lumod and its status socket behind."""
        self.agent.kill()
        self.agent.wait()
        self.agent.log.close()
        os.unlink(self.status_socket)

    def blackhole(self, cut):
        """Cuts (or repairs) the links of the three peers both ways without a change of link
        state: each end's neighbour entry of the other points at an address nobody has, so
        that the packets are dropped on arrival; on the dut's side nothing leaves the devices
        either (lumod's link-level frames do not use the entry, and no agent may be running
        to follow it)."""
        for ns, dev in ((self.dut_ns, "vd"), (self.vrf_ns, "lag2vn")):
            L.drop_egress(ns, dev, cut)
        for ns, dev, addr in ((self.dut_ns, "vd", PEER_V4), (self.dut_ns, "vd", PEER_V6),
                              (self.peer_ns, "vp", DUT_V4), (self.peer_ns, "vp", DUT_V6),
                              (self.vrf_ns, "lag2vn", PEER_VRF_V4),
                              (self.peer_ns, "lag2vp", VRF_V4)):
            if cut:
                self.ip(ns, "neigh", "replace", addr, "lladdr", "02:00:00:00:00:99", "dev", dev,
                        "nud", "permanent")
            else:
                self.ip(ns, "neigh", "del", addr, "dev", dev)

    def vtysh(self, command):
        return L.bfdd_vtysh(self.frr_dir, command)

    def frr_peer(self, addr=DUT_V4, what="peers"):
        peers = [p for p in json.loads(self.vtysh(f"show bfd {what} json")) if p["peer"] == addr]
        assert len(peers) == 1, peers
        return peers[0]

    def frr_counters(self, addr=DUT_V4):
        return self.frr_peer(addr, "peers counters")

    def agent_peers(self, name):
        r = L.run([L.AGENT, "status", "--json", "--socket", self.status_socket], check=False,
                  timeout=15)
        assert r.returncode == 0, f"lumo-agent status: {r.stdout} {r.stderr}"
        return [p for p in json.loads(r.stdout)["peers"] if p["name"] == name]

    def agent_peer(self, name="frr"):
        peers = self.agent_peers(name)
        assert len(peers) == 1, peers
        return peers[0]

    def both_up(self, name="frr", addr=DUT_V4):
        return self.agent_peer(name)["state"] == "Up" and self.frr_peer(addr)["status"] == "up"

    def frr_configure(self, addr, local, *lines):
        argv = [L.VTYSH, "--vty_socket", self.frr_dir, "-d", "bfdd", "-c", "configure terminal",
                "-c", "bfd", "-c", f"peer {addr} local-address {local}"]
        for line in lines:
            argv += ["-c", line]
        r = L.run(argv, check=False, timeout=15)
        assert r.returncode == 0, f"vtysh: {r.stdout} {r.stderr}"

    def close(self):
        self.w.close()  # kills what still runs, stopped or not


S = None


def test_ipv4_single_hop_comes_up_on_both_sides():
    assert L.wait_until(S.both_up, UP_TIMEOUT_S), \
        f"agent {S.agent_peer()} frr {S.frr_peer()}\n{S.w.log_of(S.agent)}"
    a, f = S.agent_peer(), S.frr_peer()
    assert a["remote_discriminator"] == f["id"], (a, f)
    assert f["remote-id"] == a["local_discriminator"], (a, f)
    # Both sides run at the configured 300 ms once Up (the Poll Sequence of coming Up done).
    assert L.wait_until(lambda: not S.agent_peer()["poll"], 10.0)
    a = S.agent_peer()
    assert a["tx_interval_us"] == INTERVAL_MS * 1000, a
    assert a["detection_time_us"] == 3 * INTERVAL_MS * 1000, a
    assert L.wait_until(lambda: S.frr_peer()["remote-transmit-interval"] == INTERVAL_MS, 10.0), \
        S.frr_peer()
    # lumod transmits and receives the steady state (its counters restart when the agent
    # installs new values).
    assert L.wait_until(lambda: S.agent_peer()["lumod_rx"]["packets"] >= 3, 5.0), S.agent_peer()
    assert S.agent_peer()["lumod_tx"]["sent"] > 0


def test_ipv6_single_hop_comes_up_on_both_sides():
    def up():
        return S.both_up("frr-v6", DUT_V6)
    assert L.wait_until(up, UP_TIMEOUT_S), \
        f"agent {S.agent_peer('frr-v6')} frr {S.frr_peer(DUT_V6)}"
    a, f = S.agent_peer("frr-v6"), S.frr_peer(DUT_V6)
    assert a["remote_discriminator"] == f["id"] and f["remote-id"] == a["local_discriminator"]
    assert a["local_discriminator"] != S.agent_peer()["local_discriminator"]
    assert L.wait_until(lambda: S.agent_peer("frr-v6")["tx_interval_us"] == INTERVAL_MS * 1000,
                        10.0), S.agent_peer("frr-v6")


def test_interval_changes_go_through_poll_and_final():
    def change():
        # Ours: 300 -> 700 ms, reloaded on SIGHUP. bfdd applies what the Poll carries, and the
        # agent sends at the slower interval once the Final has come back.
        S.write_config(700)
        S.agent.send_signal(signal.SIGHUP)
        assert L.wait_until(lambda: S.frr_peer()["remote-transmit-interval"] == 700, 10.0), \
            S.frr_peer()
        assert L.wait_until(lambda: S.agent_peer()["tx_interval_us"] == 700000 and
                            not S.agent_peer()["poll"], 10.0), S.agent_peer()
        # Theirs: bfdd's transmit interval 300 -> 500 ms; its Poll is answered with Final and
        # the agent's detection time follows (3 x 500 ms).
        S.frr_configure(DUT_V4, PEER_V4, "transmit-interval 500")
        assert L.wait_until(lambda: S.agent_peer()["remote_desired_min_tx_us"] == 500000, 10.0), \
            S.agent_peer()
        assert S.agent_peer()["detection_time_us"] == 1500000, S.agent_peer()
        assert L.wait_until(lambda: S.frr_peer()["transmit-interval"] == 500, 10.0)
        # And back, so that the other tests see the configured intervals.
        S.write_config(INTERVAL_MS)
        S.agent.send_signal(signal.SIGHUP)
        S.frr_configure(DUT_V4, PEER_V4, f"transmit-interval {INTERVAL_MS}")
        assert L.wait_until(lambda: S.agent_peer()["tx_interval_us"] == INTERVAL_MS * 1000 and
                            S.agent_peer()["detection_time_us"] == 3 * INTERVAL_MS * 1000 and
                            not S.agent_peer()["poll"], 10.0), S.agent_peer()

    no_flap_while(change)


def no_flap_while(action):
    """Runs action with the session Up and checks that neither side went down meanwhile."""
    assert L.wait_until(S.both_up, UP_TIMEOUT_S)
    before_frr = S.frr_counters()
    before_agent = S.agent_peer()
    action()
    assert L.wait_until(S.both_up, UP_TIMEOUT_S)
    after_frr = S.frr_counters()
    after_agent = S.agent_peer()
    assert after_frr["session-down"] == before_frr["session-down"], \
        (before_frr, after_frr)
    assert after_frr["session-up"] == before_frr["session-up"], (before_frr, after_frr)
    assert after_agent["local_discriminator"] == before_agent["local_discriminator"]
    assert after_agent["lumod_rx"]["timeouts"] == before_agent["lumod_rx"]["timeouts"], \
        (before_agent, after_agent)
    return before_agent, after_agent


def test_agent_stopped_for_10_seconds_causes_no_flap():
    def stop_agent():
        S.agent.send_signal(signal.SIGSTOP)
        try:
            time.sleep(10)
            assert S.frr_peer()["status"] == "up", S.frr_peer()
        finally:
            S.agent.send_signal(signal.SIGCONT)

    before, after = no_flap_while(stop_agent)
    assert after["last_change_utc"] == before["last_change_utc"], (before, after)
    # lumod kept transmitting while the agent slept: about 10 s / 300 ms packets more.
    assert after["lumod_tx"]["sent"] >= before["lumod_tx"]["sent"] + 20, (before, after)


def test_killed_agent_restarts_and_takes_over_without_flap():
    def restart_agent():
        S.kill_agent()
        time.sleep(2)
        assert S.frr_peer()["status"] == "up", S.frr_peer()
        S.start_agent()

    before_ns = S.agent_peer("frr-ns")
    before_ns_frr = S.frr_counters(VRF_V4)
    before, after = no_flap_while(restart_agent)
    assert after["remote_discriminator"] == before["remote_discriminator"], (before, after)
    # The peer of the other namespace is taken over from that namespace's VRF.
    assert L.wait_until(lambda: S.both_up("frr-ns", VRF_V4), UP_TIMEOUT_S)
    after_ns = S.agent_peer("frr-ns")
    assert after_ns["local_discriminator"] == before_ns["local_discriminator"], \
        (before_ns, after_ns)
    assert S.frr_counters(VRF_V4)["session-down"] == before_ns_frr["session-down"]


PEERS = [("frr", DUT_V4), ("frr-v6", DUT_V6), ("frr-ns", VRF_V4)]


def test_sessions_that_failed_before_or_during_the_agents_absence_come_back():
    """Failed under the agent before it was killed, or while no agent ran: once the links are
    back bfdd sends Init to the sessions' discriminators, which lumod passed up to nobody and
    absorbs as unchanged since. The restarted agent acts on it: Up on both sides."""
    def all_frr(status):
        return lambda: all(S.frr_peer(addr)["status"] == status for _, addr in PEERS)
    detect_s = 3 * INTERVAL_MS / 1000
    for when in ("before", "during"):
        assert L.wait_until(lambda: all(S.both_up(n, a) for n, a in PEERS), UP_TIMEOUT_S), when
        discs = {n: S.agent_peer(n)["local_discriminator"] for n, _ in PEERS}
        if when == "before":
            S.blackhole(True)
            assert L.wait_until(lambda: all(S.agent_peer(n)["state"] == "Down" for n, _ in PEERS),
                                detect_s + DOWN_SLACK_S, 0.1), when
            S.kill_agent()
        else:
            S.kill_agent()
            timeouts = lumod_stats(discs["frr"])[0]["timeouts"]
            S.blackhole(True)
            assert L.wait_until(all_frr("down"), detect_s + DOWN_SLACK_S, 0.1), when
            assert L.wait_until(lambda: lumod_stats(discs["frr"])[0]["timeouts"] > timeouts,
                                DOWN_SLACK_S, 0.1), lumod_stats(discs["frr"])
        S.blackhole(False)
        # bfdd answers lumod's (latched or the agent's) Down packets with Init.
        assert L.wait_until(all_frr("init"), 10.0), (when, [S.frr_peer(a) for _, a in PEERS])
        time.sleep(1.5)  # more Init packets, each absorbed as unchanged
        S.start_agent()
        assert L.wait_until(lambda: all(S.both_up(n, a) for n, a in PEERS), 10.0), \
            (when, [S.agent_peer(n) for n, _ in PEERS], S.w.log_of(S.agent))
        # Taken over: the same sessions in lumod, not new ones.
        assert all(S.agent_peer(n)["local_discriminator"] == discs[n] for n, _ in PEERS), when


def test_peer_in_another_namespace_runs_in_that_namespaces_vrf():
    assert L.wait_until(lambda: S.both_up("frr-ns", VRF_V4), UP_TIMEOUT_S), \
        f"agent {S.agent_peer('frr-ns')} frr {S.frr_peer(VRF_V4)}\n{S.w.log_of(S.agent)}"
    a, f = S.agent_peer("frr-ns"), S.frr_peer(VRF_V4)
    assert a["netns"] == VRF_NS and a["remote_discriminator"] == f["id"], (a, f)
    assert L.wait_until(lambda: S.agent_peer("frr-ns")["tx_interval_us"] == INTERVAL_MS * 1000,
                        10.0), S.agent_peer("frr-ns")
    # lumod holds the session in that namespace's VRF, not in the agent's.
    disc = a["local_discriminator"]
    assert disc in vrf_discs(S.vrf_ns) and disc not in vrf_discs(S.dut_ns)
    assert L.wait_until(lambda: S.agent_peer("frr-ns")["lumod_rx"]["packets"] >= 3, 5.0)


def vrf_discs(ns):
    r = S.w.lumoctl(ns, "stats", "--json")
    assert r.returncode == 0, r.stderr
    vrf = json.loads(r.stdout)["vrfs"][0]
    return {x["discriminator"] for x in vrf["sessions"]} | \
        {x["discriminator"] for x in vrf["packets"]}


def start_capture(capture_filter, seconds, *fields):
    """tshark on the peer's end of the link, open when this returns."""
    argv = ["nsenter", f"--net={S.peer_ns}", "tshark", "-i", "vp", "-n", "-l", "-a",
            f"duration:{seconds}", "-f", capture_filter, "-T", "fields"]
    for f in fields:
        argv += ["-e", f]
    cap = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # tshark says so once the capture is open, which takes seconds on a loaded machine.
    opened = []
    while not any("Capturing on" in line for line in opened):
        line = cap.stderr.readline()
        assert line, "tshark did not start: " + "".join(opened)
        opened.append(line)
    # "Capturing on" may come before the filter is in place: open once a first packet (both
    # filters match packets the two sides send every period) was captured.
    cap.first_row = cap.stdout.readline()
    assert cap.first_row, "tshark captured nothing: " + "".join(opened)
    return cap


def capture_rows(cap):
    """The captured rows (one list of field texts per packet), once the capture has ended."""
    try:
        out, err = cap.communicate(timeout=60)
        out = cap.first_row + out
    finally:
        if cap.poll() is None:
            cap.kill()
            cap.wait()
    rows = [line.split("\t") for line in out.splitlines() if line.strip()]
    assert rows, err
    return rows


def flag(text):
    return text in ("1", "True")


def test_removed_peer_goes_admin_down_then_leaves_lumod():
    assert L.wait_until(lambda: S.both_up("frr-v6", DUT_V6), UP_TIMEOUT_S)
    disc = S.agent_peer("frr-v6")["local_discriminator"]
    down_before = S.frr_counters(DUT_V6)["session-down"]
    cap = start_capture(f"udp dst port 3784 and src host {DUT_V6}", 6,
                        "bfd.sta", "bfd.diag", "bfd.my_discriminator")
    try:
        S.write_config(INTERVAL_MS, with_v6=False)
        S.agent.send_signal(signal.SIGHUP)
        assert L.wait_until(lambda: S.frr_peer(DUT_V6)["status"] == "down", 5.0, 0.1)
        f = S.frr_peer(DUT_V6)
        assert f["remote-diagnostic"] == "administratively down", f
        assert f["diagnostic"] != "control detection time expired", f
        # Removed: AdminDown while the agent holds it (its packets are checked below; on a
        # loaded machine the hold may be over by now), then gone from the agent and from lumod.
        peers = S.agent_peers("frr-v6")
        assert all(p["state"] == "AdminDown" for p in peers), peers
        assert L.wait_until(lambda: not S.agent_peers("frr-v6"), 10.0)
        assert disc not in vrf_discs(S.dut_ns)
    finally:
        rows = capture_rows(cap)
    seen = [tuple(int(v, 0) for v in row) for row in rows]
    ours = [(st, diag) for st, diag, d in seen if d == disc]
    assert (0, 7) in ours, seen
    # Up until the reload, AdminDown with diagnostic 7 after it, nothing else.
    first = ours.index((0, 7))
    assert all(p == (0, 7) for p in ours[first:]), ours
    assert S.frr_counters(DUT_V6)["session-down"] == down_before + 1
    # Back in the configuration: a new session comes Up.
    S.write_config(INTERVAL_MS)
    S.agent.send_signal(signal.SIGHUP)
    assert L.wait_until(lambda: S.both_up("frr-v6", DUT_V6), UP_TIMEOUT_S)
    assert S.agent_peer("frr-v6")["local_discriminator"] != disc


def test_changed_peer_is_set_up_anew_after_its_admin_down():
    assert L.wait_until(lambda: S.both_up("frr-v6", DUT_V6), UP_TIMEOUT_S)
    disc = S.agent_peer("frr-v6")["local_discriminator"]
    # Without its interface the peer is another session: the old one goes AdminDown first,
    # the new one starts once it is gone, never both at once.
    S.write_config(INTERVAL_MS, v6_interface=None)
    S.agent.send_signal(signal.SIGHUP)
    assert L.wait_until(lambda: S.frr_peer(DUT_V6)["status"] == "down", 5.0, 0.1)
    assert S.frr_peer(DUT_V6)["remote-diagnostic"] == "administratively down"
    peers = S.agent_peers("frr-v6")
    assert [p["removed"] for p in peers] == [True], peers
    assert L.wait_until(lambda: S.both_up("frr-v6", DUT_V6), UP_TIMEOUT_S), \
        (S.agent_peers("frr-v6"), S.frr_peer(DUT_V6))
    a = S.agent_peer("frr-v6")
    assert a["local_discriminator"] != disc and a["interface"] == "" and not a["removed"], a
    assert disc not in vrf_discs(S.dut_ns)
    S.write_config(INTERVAL_MS)
    S.agent.send_signal(signal.SIGHUP)
    assert L.wait_until(lambda: S.both_up("frr-v6", DUT_V6) and
                        S.agent_peer("frr-v6")["interface"] == "vd", UP_TIMEOUT_S)


def test_agent_restarted_with_other_intervals_polls_without_flap():
    def restart_with_700ms():
        S.kill_agent()
        S.write_config(700)
        cap = start_capture(f"udp port 3784 and host {DUT_V4}", 8, "ip.src", "bfd.flags.p",
                            "bfd.flags.f", "bfd.desired_min_tx_interval", "bfd.sta")
        S.start_agent()
        assert L.wait_until(lambda: S.frr_peer()["remote-transmit-interval"] == 700, 10.0), \
            S.frr_peer()
        assert L.wait_until(lambda: S.agent_peer()["tx_interval_us"] == 700000 and
                            not S.agent_peer()["poll"], 10.0), S.agent_peer()
        rows = capture_rows(cap)
        # The new interval goes out with Poll, bfdd answers with Final.
        polls = [i for i, (src, p, f, tx, sta) in enumerate(rows)
                 if src == DUT_V4 and flag(p) and int(tx) == 700000]
        assert polls, rows
        assert any(src == PEER_V4 and flag(f) for src, p, f, tx, sta in rows[polls[0]:]), rows
        # Before it the new value may only go out in a Final answering a Poll of bfdd's, as
        # RFC 5880 section 6.5 allows (bfdd polls when its own session came Up shortly before).
        assert all(int(tx) != 700000 or flag(f)
                   for src, p, f, tx, sta in rows[:polls[0]] if src == DUT_V4), \
            ("a new value outside Poll and Final", rows)

    try:
        no_flap_while(restart_with_700ms)
    finally:
        S.write_config(INTERVAL_MS)
        S.agent.send_signal(signal.SIGHUP)
    assert L.wait_until(lambda: S.agent_peer()["tx_interval_us"] == INTERVAL_MS * 1000 and
                        not S.agent_peer()["poll"], 10.0), S.agent_peer()


def test_cut_link_brings_both_sides_down_and_restoring_it_brings_them_up():
    assert L.wait_until(S.both_up, UP_TIMEOUT_S)
    detect_s = S.agent_peer()["detection_time_us"] / 1e6
    assert L.wait_until(lambda: S.both_up("frr-v6", DUT_V6), UP_TIMEOUT_S)
    assert L.wait_until(lambda: S.both_up("frr-ns", VRF_V4), UP_TIMEOUT_S)
    S.ip(S.peer_ns, "link", "set", "vp", "down")
    S.ip(S.peer_ns, "link", "set", "lag2vp", "down")
    try:
        assert L.wait_until(lambda: S.agent_peer()["state"] == "Down", detect_s + DOWN_SLACK_S,
                            0.1), S.agent_peer()
        assert L.wait_until(lambda: S.frr_peer()["status"] == "down", detect_s + DOWN_SLACK_S,
                            0.1), S.frr_peer()
        assert S.agent_peer()["diag"] == 1, S.agent_peer()  # control detection time expired
        assert L.wait_until(lambda: S.agent_peer("frr-v6")["state"] == "Down",
                            detect_s + DOWN_SLACK_S, 0.1), S.agent_peer("frr-v6")
        # The other namespace's failure reaches the agent too (lumod broadcasts every VRF's
        # failures in its initial namespace).
        assert L.wait_until(lambda: S.agent_peer("frr-ns")["state"] == "Down",
                            detect_s + DOWN_SLACK_S, 0.1), S.agent_peer("frr-ns")
        assert S.agent_peer("frr-ns")["diag"] == 1, S.agent_peer("frr-ns")
    finally:
        S.ip(S.peer_ns, "link", "set", "vp", "up")
        S.ip(S.peer_ns, "link", "set", "lag2vp", "up")
    assert L.wait_until(S.both_up, UP_TIMEOUT_S), (S.agent_peer(), S.frr_peer())
    assert L.wait_until(lambda: S.both_up("frr-v6", DUT_V6), UP_TIMEOUT_S)
    assert L.wait_until(lambda: S.both_up("frr-ns", VRF_V4), UP_TIMEOUT_S)
    assert S.agent_peer()["diag"] == 0


def lumod_stats(disc):
    r = S.w.lumoctl(S.dut_ns, "stats", "--json")
    assert r.returncode == 0, r.stderr
    vrf = json.loads(r.stdout)["vrfs"][0]
    rx = [x for x in vrf["sessions"] if x["discriminator"] == disc]
    tx = [x for x in vrf["packets"] if x["discriminator"] == disc]
    assert len(rx) == 1 and len(tx) == 1, vrf
    return rx[0], tx[0]


def test_failure_while_agent_stopped_is_detected_and_latched_on_the_wire():
    assert L.wait_until(S.both_up, UP_TIMEOUT_S)
    disc = S.agent_peer()["local_discriminator"]
    S.agent.send_signal(signal.SIGSTOP)
    S.bfdd.send_signal(signal.SIGSTOP)  # the peer falls silent
    try:
        time.sleep(2.0)  # more than the 0.9 s detection time
        rx, tx = lumod_stats(disc)
        assert rx["timeouts"] >= 1, rx
        assert tx["latched"] >= 1, tx
        cap = L.run(["nsenter", f"--net={S.peer_ns}", "tshark", "-i", "vp", "-n", "-a",
                     "duration:3", "-f", f"udp dst port 3784 and src host {DUT_V4}", "-T",
                     "fields", "-e", "bfd.sta", "-e", "bfd.diag", "-e", "bfd.my_discriminator"],
                    check=False, timeout=30)
        seen = [tuple(int(v, 0) for v in line.split("\t")) for line in cap.stdout.splitlines()
                if line.strip()]
        assert seen, cap.stderr
        assert all(st == 1 and diag == 1 and d == disc for st, diag, d in seen), seen
    finally:
        S.bfdd.send_signal(signal.SIGCONT)
        S.agent.send_signal(signal.SIGCONT)
    assert L.wait_until(S.both_up, UP_TIMEOUT_S), (S.agent_peer(), S.frr_peer())


def test_deleted_namespace_drops_its_peer_and_the_agent_goes_on():
    assert L.wait_until(lambda: S.both_up("frr-ns", VRF_V4), UP_TIMEOUT_S)
    S.w.remove_netns(S.vrf_ns)
    # lumod releases the VRF once nothing but its own sockets holds the namespace, and closes
    # the agent's connection there.
    assert L.wait_until(lambda: not S.agent_peers("frr-ns"), 30.0, 0.2), S.w.log_of(S.agent)
    assert S.agent.poll() is None
    # A reload cannot reach the namespace: the peer waits, the others run on.
    S.agent.send_signal(signal.SIGHUP)
    time.sleep(1.0)
    assert S.agent.poll() is None and not S.agent_peers("frr-ns")
    assert S.both_up() and S.both_up("frr-v6", DUT_V6)


def main():
    global S
    L.require_root()
    S = Setup()
    try:
        L.main([test_ipv4_single_hop_comes_up_on_both_sides,
                test_ipv6_single_hop_comes_up_on_both_sides,
                test_interval_changes_go_through_poll_and_final,
                test_agent_stopped_for_10_seconds_causes_no_flap,
                test_peer_in_another_namespace_runs_in_that_namespaces_vrf,
                test_killed_agent_restarts_and_takes_over_without_flap,
                test_sessions_that_failed_before_or_during_the_agents_absence_come_back,
                test_agent_restarted_with_other_intervals_polls_without_flap,
                test_removed_peer_goes_admin_down_then_leaves_lumod,
                test_changed_peer_is_set_up_anew_after_its_admin_down,
                test_cut_link_brings_both_sides_down_and_restoring_it_brings_them_up,
                test_failure_while_agent_stopped_is_detected_and_latched_on_the_wire,
                test_deleted_namespace_drops_its_peer_and_the_agent_goes_on])
    finally:
        S.close()


if __name__ == "__main__":
    main()
