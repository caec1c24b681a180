"""lumo-agent's micro-BFD sessions (RFC 7130), one per member link, against a scapy peer:
lumod and the agent in namespace `lag2dut` with links `lag2m0` and `lag2m1` (the local address
on "lo"), whose veth ends `lag2p0` and `lag2p1` are in namespace `lag2peer`, where
bfd_peer.py sends and captures Ethernet frames on each link by itself.

The links are in no bond: the kernels this runs on may have neither bonding nor teaming, and
a session tied to its link works the same whether lumod names the link as the member of an
aggregate or as the arrival interface (the agent's unit tests cover both).

- each member link carries a session of its own: port 6784, TTL 255, the dedicated MAC address
  01:00:5e:90:00:01, each with its own discriminator, sent on its own link only;
- the peer brings one member's session Up (Down, then Up addressed to it) while the other
  stays Down; a frame with TTL 254 does not count;
- a packet for that session arriving on the other member link is not the session's: a Down
  there does not take it down;
- the peer falling silent on that member takes only that session Down (diagnostic 1);
- lumod stopped: the agent ends with status 1.
"""

import json
import os
import signal
import subprocess
import sys
import time

import lumo_live as L
from test_rx_receive import Peer, scapy_python

DUT_V4, PEER_V4 = "10.96.0.1", "10.96.0.2"
MICRO_BFD_MAC = "01:00:5e:90:00:01"
PEER_DISC = 0x7130
INTERVAL_MS = 300
SLACK_S = 2.0  # on top of the detection time: polling the agent on a shared machine


class Setup:
    def __init__(self):
        self.python = scapy_python()
        if self.python is None:
            print("skipped: no Python with scapy")
            sys.exit(L.SKIP)
        self.w = L.World()
        self.agent = self.peer = None
        try:
            self.dut_ns = self.w.add_netns("lag2dut", served=False)
            self.peer_ns = self.w.add_netns("lag2peer", served=False)
            for i in (0, 1):
                self.ip(self.dut_ns, "link", "add", f"lag2m{i}", "type", "veth", "peer", "name",
                        f"lag2p{i}")
                self.ip(self.dut_ns, "link", "set", f"lag2p{i}", "netns", self.peer_ns)
                self.ip(self.dut_ns, "link", "set", f"lag2m{i}", "up")
                self.ip(self.peer_ns, "link", "set", f"lag2p{i}", "up")
            self.ip(self.dut_ns, "addr", "add", f"{DUT_V4}/32", "dev", "lo")
            # An address on the peer's side, so that scapy finds a route for its IP headers.
            self.ip(self.peer_ns, "addr", "add", f"{PEER_V4}/24", "dev", "lag2p0")
            self.lumod = self.w.start_lumod(self.dut_ns)
            self.config = os.path.join(self.w.root, "lumo-agent.conf")
            self.status_socket = os.path.join(self.w.root, "agent", "status.sock")
            with open(self.config, "w") as f:
                f.write(f"[agent]\nstatus-socket = {self.status_socket}\n")
                for i in (0, 1):
                    f.write(f"\n[peer m{i}]\nmode = micro-bfd\ninterface = lag2m{i}\n"
                            f"local = {DUT_V4}\nremote = {PEER_V4}\n"
                            f"desired-min-tx-ms = {INTERVAL_MS}\n"
                            f"required-min-rx-ms = {INTERVAL_MS}\n")
            self.agent = self.w.start_agent(self.dut_ns, self.config, self.status_socket)
            self.peer = Peer(self.peer_ns, self.python)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def ip(ns, *args):
        L.run(["nsenter", f"--net={ns}", "ip", *args])

    def agent_peer(self, name):
        r = L.run([L.AGENT, "status", "--json", "--socket", self.status_socket], check=False,
                  timeout=15)
        assert r.returncode == 0, f"lumo-agent status: {r.stdout} {r.stderr}"
        peers = [p for p in json.loads(r.stdout)["peers"] if p["name"] == name]
        assert len(peers) == 1, peers
        return peers[0]

    def state(self, name):
        return self.agent_peer(name)["state"]

    def capture(self, iface, seconds):
        """The agent's micro-BFD packets on the peer's end of a member link."""
        assert self.peer.cmd(op="sniff_start", iface=iface, dport=6784)["sniffing"]
        time.sleep(seconds)
        return [p for p in self.peer.cmd(op="sniff_stop")["packets"] if p["my"] != PEER_DISC]

    def packet(self, iface, state, your=0, ttl=255):
        return {"iface": iface, "dst_mac": MICRO_BFD_MAC, "src": PEER_V4, "dst": DUT_V4,
                "dport": 6784, "state": state, "my": PEER_DISC, "your": your, "ttl": ttl,
                "min_tx": INTERVAL_MS * 1000, "min_rx": INTERVAL_MS * 1000}

    def close(self):
        if self.peer is not None:
            self.peer.close()
        if self.agent is not None:
            if self.agent.poll() is None:
                self.agent.send_signal(signal.SIGTERM)
                try:
                    self.agent.wait(10)
                except subprocess.TimeoutExpired:
                    self.agent.kill()
                    self.agent.wait()
        self.w.close()


S = None


def test_each_member_link_carries_its_own_session():
    discs = {}
    for i in (0, 1):
        seen = S.capture(f"lag2p{i}", 2.5)
        assert seen, f"nothing on lag2p{i}\n{S.w.log_of(S.agent)}"
        assert {p["dst_mac"] for p in seen} == {MICRO_BFD_MAC}, seen
        assert {p["state"] for p in seen} == {1}, seen  # Down
        discs[i] = {p["my"] for p in seen}
        assert discs[i] == {S.agent_peer(f"m{i}")["local_discriminator"]}, (discs, seen)
    assert discs[0] != discs[1]
    for i in (0, 1):
        a = S.agent_peer(f"m{i}")
        assert a["mode"] == "micro-bfd" and a["interface"] == f"lag2m{i}", a


def test_peer_brings_one_member_up_and_a_packet_on_the_other_link_is_not_its():
    disc0 = S.agent_peer("m0")["local_discriminator"]
    # A frame that crossed a router (TTL 254) is not a micro-BFD peer's (RFC 5881 section 5).
    S.peer.cmd(op="send", packet=S.packet("lag2p0", 1, ttl=254), count=2, interval_ms=100)
    time.sleep(1.0)
    assert S.state("m0") == "Down", S.agent_peer("m0")
    S.peer.cmd(op="send", packet=S.packet("lag2p0", 1), count=2, interval_ms=100)
    assert L.wait_until(lambda: S.state("m0") == "Init", 5.0), S.agent_peer("m0")
    assert S.agent_peer("m0")["remote_discriminator"] == PEER_DISC
    assert S.peer.cmd(op="stream", packet=S.packet("lag2p0", 3, disc0),
                      interval_ms=INTERVAL_MS)["streaming"]
    assert L.wait_until(lambda: S.state("m0") == "Up", 5.0), S.agent_peer("m0")
    assert S.state("m1") == "Down"
    # The agent answers on member 0 only: Up, addressed to the peer.
    seen = S.capture("lag2p0", 1.5)
    assert seen and seen[-1]["state"] == 3 and seen[-1]["your"] == PEER_DISC, seen
    assert all(p["your"] == 0 for p in S.capture("lag2p1", 1.5))
    # Down for member 0's session, but on member 1: not the session's.
    S.peer.cmd(op="send", packet=S.packet("lag2p1", 1, disc0), count=3, interval_ms=100)
    time.sleep(1.0)
    assert S.state("m0") == "Up", S.agent_peer("m0")
    assert S.state("m1") == "Down"


def test_silent_member_goes_down_alone():
    assert S.state("m0") == "Up"
    S.peer.cmd(op="stop")
    detect_s = S.agent_peer("m0")["detection_time_us"] / 1e6
    assert L.wait_until(lambda: S.state("m0") == "Down", detect_s + SLACK_S, 0.1), \
        S.agent_peer("m0")
    a = S.agent_peer("m0")
    assert a["diag"] == 1, a
    assert a["lumod_rx"]["timeouts"] >= 1, a
    assert S.state("m1") == "Down"


def test_lost_lumod_ends_the_agent_with_status_1():
    # The unit restarts the agent, which then starts with a clean sync of the new lumod.
    assert S.w.stop(S.lumod) == 0
    try:
        assert S.agent.wait(10) == 1, S.w.log_of(S.agent)
    except subprocess.TimeoutExpired:
        raise AssertionError("the agent outlived lumod: " + S.w.log_of(S.agent))
    assert "connection to lumod lost" in S.w.log_of(S.agent)


def main():
    global S
    L.require_root()
    S = Setup()
    try:
        L.main([test_each_member_link_carries_its_own_session,
                test_peer_brings_one_member_up_and_a_packet_on_the_other_link_is_not_its,
                test_silent_member_goes_down_alone,
                test_lost_lumod_ends_the_agent_with_status_1])
    finally:
        S.close()


if __name__ == "__main__":
    main()
