"""lumo-agent against FRR's bfdd, a BFD daemon that has nothing to do with lumo: lumod and the
agent in namespace `dut`, bfdd alone (no zebra, its own configuration, state and sockets in the
test's folder) in namespace `peer`, a veth pair between them.

- IPv4 and IPv6 single-hop sessions come Up on both sides;
- a change of interval on either side goes through a Poll Sequence and both sides apply it;
- the agent stopped (SIGSTOP) for 10 seconds with the session Up: no flap on either side, since
  lumod keeps transmitting and absorbing;
- the agent killed and started again: it takes the running session over without a flap.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time

import lumo_live as L

AGENT = os.path.join(L.BUILD_DIR, "src/agent/lumo-agent")
BFDD = "/usr/lib/frr/bfdd"
VTYSH = shutil.which("vtysh") or "/usr/bin/vtysh"

DUT_V4, PEER_V4 = "10.98.0.1", "10.98.0.2"
DUT_V6, PEER_V6 = "fd00:98::1", "fd00:98::2"
INTERVAL_MS = 300
UP_TIMEOUT_S = 20.0


class Setup:
    def __init__(self):
        if not (os.access(BFDD, os.X_OK) and os.access(VTYSH, os.X_OK)):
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
                self.ip(ns, "-6", "addr", "add", f"{v6}/64", "dev", dev, "nodad")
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

    def write_config(self, v4_tx_ms):
        with open(self.config, "w") as f:
            f.write(f"[agent]\nstatus-socket = {self.status_socket}\n\n"
                    f"[peer frr]\nlocal = {DUT_V4}\nremote = {PEER_V4}\ninterface = vd\n"
                    f"desired-min-tx-ms = {v4_tx_ms}\n"
                    f"required-min-rx-ms = {INTERVAL_MS}\ndetect-mult = 3\n\n"
                    f"[peer frr-v6]\nlocal = {DUT_V6}\nremote = {PEER_V6}\ninterface = vd\n"
                    f"desired-min-tx-ms = {INTERVAL_MS}\n"
                    f"required-min-rx-ms = {INTERVAL_MS}\n")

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
                    " !\n!\n")
        self.frr_dir = d
        # bfdd runs as the package's own user, which must own its state folder.
        shutil.chown(self.w.root, "root", "frr")
        os.chmod(self.w.root, 0o750)
        shutil.chown(d, "frr", "frr")
        shutil.chown(conf, "frr", "frr")
        log = open(os.path.join(d, "bfdd.log"), "w+")
        self.bfdd = subprocess.Popen(
            ["nsenter", f"--net={self.peer_ns}", BFDD, "-f", conf, "-i",
             os.path.join(d, "bfdd.pid"), "--vty_socket", d, "-P", "0", "-u", "frr", "-g",
             "frr", "--bfdctl", os.path.join(d, "bfdd.sock"), "-z",
             os.path.join(d, "zserv.api"), "--log", "stdout"],
            stdout=log, stderr=subprocess.STDOUT)
        self.bfdd.log = log
        assert L.wait_until(lambda: os.path.exists(os.path.join(d, "bfdd.vty")), 15.0), \
            "bfdd did not start: " + self.log(self.bfdd)

    def start_agent(self):
        log = open(os.path.join(self.w.root, "agent.log"), "a+")
        self.agent = subprocess.Popen(
            ["nsenter", f"--net={self.dut_ns}", AGENT, "--config", self.config],
            stdout=log, stderr=subprocess.STDOUT)
        self.agent.log = log
        assert L.wait_until(lambda: self.agent.poll() is not None or
                            os.path.exists(self.status_socket), 15.0)
        assert self.agent.poll() is None, "lumo-agent exited: " + self.log(self.agent)

    @staticmethod
    def log(proc):
        proc.log.flush()
        proc.log.seek(0)
        return proc.log.read()

    def vtysh(self, command):
        r = L.run([VTYSH, "--vty_socket", self.frr_dir, "-d", "bfdd", "-c", command],
                  check=False, timeout=15)
        assert r.returncode == 0, f"vtysh {command}: {r.stdout} {r.stderr}"
        return r.stdout

    def frr_peer(self, addr=DUT_V4, what="peers"):
        peers = [p for p in json.loads(self.vtysh(f"show bfd {what} json")) if p["peer"] == addr]
        assert len(peers) == 1, peers
        return peers[0]

    def frr_counters(self, addr=DUT_V4):
        return self.frr_peer(addr, "peers counters")

    def agent_peer(self, name="frr"):
        r = L.run([AGENT, "status", "--json", "--socket", self.status_socket], check=False,
                  timeout=15)
        assert r.returncode == 0, f"lumo-agent status: {r.stdout} {r.stderr}"
        peers = [p for p in json.loads(r.stdout)["peers"] if p["name"] == name]
        assert len(peers) == 1, peers
        return peers[0]

    def both_up(self, name="frr", addr=DUT_V4):
        return self.agent_peer(name)["state"] == "Up" and self.frr_peer(addr)["status"] == "up"

    def frr_configure(self, addr, local, *lines):
        argv = [VTYSH, "--vty_socket", self.frr_dir, "-d", "bfdd", "-c", "configure terminal",
                "-c", "bfd", "-c", f"peer {addr} local-address {local}"]
        for line in lines:
            argv += ["-c", line]
        r = L.run(argv, check=False, timeout=15)
        assert r.returncode == 0, f"vtysh: {r.stdout} {r.stderr}"

    def close(self):
        for proc in (self.agent, self.bfdd):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGCONT)
                proc.kill()
                proc.wait()
            if proc is not None:
                proc.log.close()
        self.w.close()


S = None


def test_ipv4_single_hop_comes_up_on_both_sides():
    assert L.wait_until(S.both_up, UP_TIMEOUT_S), \
        f"agent {S.agent_peer()} frr {S.frr_peer()}\n{S.log(S.agent)}"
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
    assert S.agent_peer()["lumod_tx"]["count"] > 0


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
    assert after["last_change"] == before["last_change"], (before, after)
    # lumod kept transmitting while the agent slept: about 10 s / 300 ms packets more.
    assert after["lumod_tx"]["count"] >= before["lumod_tx"]["count"] + 20, (before, after)


def test_killed_agent_restarts_and_takes_over_without_flap():
    def restart_agent():
        S.agent.kill()
        S.agent.wait()
        S.agent.log.close()
        time.sleep(2)
        assert S.frr_peer()["status"] == "up", S.frr_peer()
        os.unlink(S.status_socket)  # left by the killed agent
        S.start_agent()

    before, after = no_flap_while(restart_agent)
    assert after["remote_discriminator"] == before["remote_discriminator"], (before, after)


def main():
    global S
    L.require_root()
    S = Setup()
    try:
        L.main([test_ipv4_single_hop_comes_up_on_both_sides,
                test_ipv6_single_hop_comes_up_on_both_sides,
                test_interval_changes_go_through_poll_and_final,
                test_agent_stopped_for_10_seconds_causes_no_flap,
                test_killed_agent_restarts_and_takes_over_without_flap])
    finally:
        S.close()


if __name__ == "__main__":
    main()
