"""lumo-agent against BIRD's BFD, a BFD daemon that has nothing to do with lumo, with every
authentication type: lumod and the agent in one namespace, BIRD alone (its own configuration,
control socket and log in the test's folder) in another, one veth pair per session, since BIRD
sets authentication per interface. All sessions run at once in one setup.

- a session per authentication type (none, simple password, keyed and meticulous keyed MD5 and
  SHA1; IPv4, plus an IPv6 session with meticulous keyed SHA1) comes Up on both sides;
- a session whose keys differ never comes Up on either side;
- a change of interval on either side goes through a Poll Sequence and both sides apply it;
- the agent stopped (SIGSTOP) for 10 seconds: no flap on either side, since lumod keeps
  transmitting, signing and counting sequence numbers up;
- a failure while the agent is stopped is detected by lumod, and the latch advertises it on the
  wire (Down, diagnostic 1), correctly signed;
- the agent killed and started again takes the running sessions over without a flap;
- sessions that failed under the agent before it was killed, or while no agent ran, come Up
  again once the link is back and the agent restarted;
- a session at 1 s intervals whose peer comes Up again with the very Up packet it sent before
  the failure (absorbed by lumod as unchanged) comes Up on the agent's side too;
- a cut link brings both sides Down within the detection time, restoring it brings them Up;
- a key changed on BIRD's side takes the session Down (lumod counts the authentication
  failures) and restoring it brings the session Up again;
- BIRD restarted, with its sequence numbers starting anew: every session comes Up again.
"""

import hashlib
import json
import os
import re
import shutil
import signal
import sys
import time

import lumo_live as L

BIRD = shutil.which("bird") or "/usr/sbin/bird"
BIRDC = shutil.which("birdc") or "/usr/sbin/birdc"

INTERVAL_MS = 300
UP_TIMEOUT_S = 20.0
DOWN_SLACK_S = 2.0  # on top of the detection time: polling both daemons on a shared machine


class Session:
    """One BFD session on a veth pair of its own: lbirdd<N> (lumod's side), lbirdp<N> (BIRD's)."""

    def __init__(self, n, name, agent_auth, bird_auth, key_id=0, key=b"", bird_key=None,
                 v6=False):
        self.n, self.name, self.agent_auth, self.bird_auth = n, name, agent_auth, bird_auth
        self.key_id, self.key = key_id, key
        self.bird_key = key if bird_key is None else bird_key
        self.dut_dev, self.peer_dev = f"lbirdd{n}", f"lbirdp{n}"
        self.dut, self.peer = f"10.97.{n}.1", f"10.97.{n}.2"
        self.v6 = (f"fd00:97:{n}::1", f"fd00:97:{n}::2") if v6 else None


# Keys of the lengths the types allow at most (16 for the password and MD5, 20 for SHA1) and
# shorter ones, which are zero-padded on the wire; key ids across their range.
SESSIONS = [
    Session(0, "none", "none", None),
    Session(1, "simple", "simple", "simple", 0, b"pass-word-16byte"),
    Session(2, "md5", "keyed-md5", "keyed md5", 17, b"md5-key-16-bytes"),
    Session(3, "mmd5", "meticulous-keyed-md5", "meticulous keyed md5", 128, b"Kx7"),
    Session(4, "sha1", "keyed-sha1", "keyed sha1", 200, b"sha1-key-of-20-bytes"),
    Session(5, "msha1", "meticulous-keyed-sha1", "meticulous keyed sha1", 255,
            b"q9-sha1-key", v6=True),
    Session(6, "wrong", "keyed-sha1", "keyed sha1", 9, b"the agent's key", b"bird's key"),
]
UP_SESSIONS = [s for s in SESSIONS if s.name != "wrong"]
BY_NAME = {s.name: s for s in SESSIONS}
AUTH_TYPES = {"simple": 1, "keyed md5": 2, "meticulous keyed md5": 3, "keyed sha1": 4,
              "meticulous keyed sha1": 5}
DIGESTS = {2: ("md5", 16), 3: ("md5", 16), 4: ("sha1", 20), 5: ("sha1", 20)}


def peers():
    """(agent peer name, session, local, remote) of every configured peer."""
    out = []
    for s in SESSIONS:
        out.append((s.name, s, s.dut, s.peer))
        if s.v6:
            out.append((s.name + "-v6", s, *s.v6))
    return out


class Setup:
    def __init__(self):
        for tool in (BIRD, BIRDC):
            if not os.access(tool, os.X_OK):
                print("skipped: BIRD (bird, birdc) is not installed")
                sys.exit(L.SKIP)
        self.w = L.World()
        self.agent = self.bird = None
        try:
            self.dut_ns = self.w.add_netns("lbird-dut", served=False)
            self.peer_ns = self.w.add_netns("lbird-peer", served=False)
            for s in SESSIONS:
                self.add_link(s)
            self.lumod = self.w.start_lumod(self.dut_ns)
            self.bird_dir = os.path.join(self.w.root, "bird")
            os.makedirs(self.bird_dir)
            self.bird_conf = os.path.join(self.bird_dir, "bird.conf")
            self.bird_sock = os.path.join(self.bird_dir, "bird.ctl")
            self.bird_log = os.path.join(self.bird_dir, "bird.log")
            self.write_bird_config()
            self.start_bird()
            self.config = os.path.join(self.w.root, "lumo-agent.conf")
            self.status_socket = os.path.join(self.w.root, "agent", "status.sock")
            self.write_agent_config()
            self.start_agent()
        except BaseException:
            self.close()
            raise

    @staticmethod
    def ip(ns, *args):
        L.run(["nsenter", f"--net={ns}", "ip", *args])

    def add_link(self, s):
        self.ip(self.dut_ns, "link", "add", s.dut_dev, "type", "veth", "peer", "name",
                s.peer_dev)
        self.ip(self.dut_ns, "link", "set", s.peer_dev, "netns", self.peer_ns)
        for ns, dev, v4, v6 in ((self.dut_ns, s.dut_dev, s.dut, s.v6 and s.v6[0]),
                                (self.peer_ns, s.peer_dev, s.peer, s.v6 and s.v6[1])):
            self.ip(ns, "addr", "add", f"{v4}/24", "dev", dev)
            if v6:
                # The addresses outlive a cut of the link, as on a router.
                L.run(["nsenter", f"--net={ns}", "sysctl", "-q", "-w",
                       f"net.ipv6.conf.{dev}.keep_addr_on_down=1"])
                self.ip(ns, "-6", "addr", "add", f"{v6}/64", "dev", dev, "nodad")
            self.ip(ns, "link", "set", dev, "up")

    # ---- BIRD ----

    def write_bird_config(self, interval_ms=None, keys=None):
        """BIRD's configuration; interval_ms and keys ({session name: key}) override the
        defaults of single sessions."""
        interval_ms = interval_ms or {}
        keys = keys or {}
        text = ("router id 10.97.0.2;\n"
                "log stderr all;\n"
                "protocol device { scan time 1; }\n"
                "protocol bfd lbird {\n"
                "  debug { states, events };\n")
        for s in SESSIONS:
            ms = interval_ms.get(s.name, INTERVAL_MS)
            text += f'  interface "{s.peer_dev}" {{\n    interval {ms} ms;\n    multiplier 3;\n'
            if s.bird_auth:
                key = keys.get(s.name, s.bird_key).decode()
                text += (f"    authentication {s.bird_auth};\n"
                         f'    password "{key}" {{ id {s.key_id}; }};\n')
            text += "  };\n"
        for name, s, local, remote in peers():
            text += f'  neighbor {local} dev "{s.peer_dev}" local {remote};\n'
        text += "}\n"
        with open(self.bird_conf, "w") as f:
            f.write(text)
        os.chmod(self.bird_conf, 0o600)

    def start_bird(self):
        self.bird = self.w.spawn(
            self.peer_ns, [BIRD, "-f", "-c", self.bird_conf, "-s", self.bird_sock, "-P",
                           os.path.join(self.bird_dir, "bird.pid")], self.bird_log)
        assert L.wait_until(lambda: self.bird.poll() is not None or
                            self.birdc_ok("show status"), 15.0)
        assert self.bird.poll() is None, "bird exited: " + self.w.log_of(self.bird)

    def birdc_ok(self, command):
        return L.run([BIRDC, "-s", self.bird_sock, command], check=False,
                     timeout=15).returncode == 0

    def birdc(self, command):
        r = L.run([BIRDC, "-s", self.bird_sock, command], check=False, timeout=15)
        assert r.returncode == 0, f"birdc {command}: {r.stdout} {r.stderr}"
        return r.stdout

    def bird_sessions(self):
        """BIRD's sessions by neighbor address: {"state", "interval", "timeout"} (seconds)."""
        out = {}
        for line in self.birdc("show bfd sessions").splitlines():
            f = line.split()
            if len(f) >= 6 and re.fullmatch(r"[0-9a-f.:]+", f[0]) and ("." in f[0] or ":" in f[0]):
                out[f[0]] = {"state": f[2], "interval": float(f[-2]), "timeout": float(f[-1])}
        return out

    def bird_session(self, addr):
        sessions = self.bird_sessions()
        assert addr in sessions, sessions
        return sessions[addr]

    def bird_reconfigure(self, **kw):
        self.write_bird_config(**kw)
        out = self.birdc("configure")
        assert "Reconfigured" in out or "Reconfiguration" in out, out

    # ---- the agent ----

    def write_agent_config(self, tx_ms=None, rx_ms=None):
        """The agent's configuration; tx_ms and rx_ms ({peer name: ms}) override the defaults
        of single peers."""
        tx_ms = tx_ms or {}
        rx_ms = rx_ms or {}
        text = f"[agent]\nstatus-socket = {self.status_socket}\n"
        for name, s, local, remote in peers():
            text += (f"\n[peer {name}]\nlocal = {local}\nremote = {remote}\n"
                     f"interface = {s.dut_dev}\n"
                     f"desired-min-tx-ms = {tx_ms.get(name, INTERVAL_MS)}\n"
                     f"required-min-rx-ms = {rx_ms.get(name, INTERVAL_MS)}\ndetect-mult = 3\n")
            if s.agent_auth != "none":
                key_file = os.path.join(self.w.root, f"{s.name}.key")
                fd = os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.write(fd, s.key)
                os.close(fd)
                text += (f"auth = {s.agent_auth}\nauth-key-id = {s.key_id}\n"
                         f"auth-key-file = {key_file}\n")
        with open(self.config, "w") as f:
            f.write(text)

    def start_agent(self):
        self.agent = self.w.start_agent(self.dut_ns, self.config, self.status_socket)

    def kill_agent(self):
        """kill -9: the agent leaves its sessions in lumod and its status socket behind."""
        self.agent.kill()
        self.agent.wait()
        self.agent.log.close()
        os.unlink(self.status_socket)

    # A neighbour entry that points at an address nobody has: both sides' packets are dropped
    # on arrival, and no interface changes state (BIRD sets up the sessions of an interface
    # that went down anew, with other discriminators).
    BLACKHOLE_MAC = "02:00:00:00:00:99"

    def neighbours(self, sessions, towards_bird_only):
        """(namespace, device, the other side's address) of the sending ends of the sessions:
        both, or lumod's alone."""
        out = []
        for s in sessions:
            ends = [(self.dut_ns, s.dut_dev, 1)]
            if not towards_bird_only:
                ends.append((self.peer_ns, s.peer_dev, 0))
            for ns, dev, i in ends:
                out.append((ns, dev, (s.dut, s.peer)[i]))
                if s.v6:
                    out.append((ns, dev, s.v6[i]))
        return out

    def cut(self, sessions, towards_bird_only=False):
        for ns, dev, addr in self.neighbours(sessions, towards_bird_only):
            self.ip(ns, "neigh", "replace", addr, "lladdr", self.BLACKHOLE_MAC, "dev", dev,
                    "nud", "permanent")
        # lumod's link-level frames do not use the entry, and no agent may be running to
        # follow it: nothing leaves the dut's devices either.
        for s in sessions:
            L.drop_egress(self.dut_ns, s.dut_dev, True)

    def repair(self, sessions, towards_bird_only=False):
        for s in sessions:
            L.drop_egress(self.dut_ns, s.dut_dev, False)
        for ns, dev, addr in self.neighbours(sessions, towards_bird_only):
            self.ip(ns, "neigh", "del", addr, "dev", dev)

    def agent_peers(self):
        r = L.run([L.AGENT, "status", "--json", "--socket", self.status_socket], check=False,
                  timeout=15)
        assert r.returncode == 0, f"lumo-agent status: {r.stdout} {r.stderr}"
        return {p["name"]: p for p in json.loads(r.stdout)["peers"]}

    def agent_peer(self, name):
        return self.agent_peers()[name]

    def bird_changes(self, since=0):
        """BIRD's log of session state changes after offset `since` of its log:
        [(neighbor address, old state, new state)]."""
        return re.findall(r"Session to (\S+) changed state from (\S+) to (\S+)",
                          self.w.log_of(self.bird)[since:])

    def bird_refusals(self, since=0):
        """The packets of the agent's sessions that BIRD refused after offset `since` of its log
        (the session with a different key aside)."""
        wrong = BY_NAME["wrong"].dut
        return [line for line in self.w.log_of(self.bird)[since:].splitlines()
                if ("Authentication failed" in line or "Bad packet" in line) and
                wrong not in line]

    def state(self):
        """{peer name: (agent state, BIRD state)} of every peer."""
        agent, bird = self.agent_peers(), self.bird_sessions()
        return {name: (agent[name]["state"], bird.get(local, {}).get("state"))
                for name, s, local, remote in peers()}

    def all_up(self, names=None):
        names = names or [n for n, s, _, _ in peers() if s in UP_SESSIONS]
        st = self.state()
        return all(st[n] == ("Up", "Up") for n in names)

    def close(self):
        self.w.close()  # kills what still runs, stopped or not


S = None


def up_names():
    return [name for name, s, _, _ in peers() if s in UP_SESSIONS]


def local_of(name):
    return {n: local for n, _, local, _ in peers()}[name]


def test_every_authentication_type_comes_up_on_both_sides():
    assert L.wait_until(S.all_up, UP_TIMEOUT_S), f"{S.state()}\n{S.w.log_of(S.agent)}"

    def settled():
        agent, bird = S.agent_peers(), S.bird_sessions()
        return all(not agent[n]["poll"] and agent[n]["tx_interval_us"] == INTERVAL_MS * 1000 and
                   agent[n]["detection_time_us"] == 3 * INTERVAL_MS * 1000 and
                   bird[local_of(n)]["interval"] == INTERVAL_MS / 1000 and
                   bird[local_of(n)]["timeout"] == 3 * INTERVAL_MS / 1000 for n in up_names())
    # Both sides run at the configured 300 ms once Up (the Poll Sequences of coming Up done).
    assert L.wait_until(settled, 10.0), (S.agent_peers(), S.bird_sessions())
    # lumod verifies every packet BIRD sends (its counters restart when the agent installs new
    # values for a session), and BIRD verifies lumod's: neither side refuses any.
    assert L.wait_until(lambda: all(S.agent_peer(n)["lumod_rx"]["packets"] >= 3
                                    for n in up_names()), 5.0), S.agent_peers()
    agent = S.agent_peers()
    for n in up_names():
        assert agent[n]["lumod_rx"]["auth_failures"] == 0, agent[n]
        assert agent[n]["lumod_tx"]["sent"] > 0, agent[n]
    assert S.bird_refusals() == [], S.bird_refusals()
    assert len({agent[n]["local_discriminator"] for n in agent}) == len(agent)


def test_different_keys_never_come_up():
    assert L.wait_until(S.all_up, UP_TIMEOUT_S)
    # BIRD's packets carry no discriminator of ours (it never accepted one of our packets), so
    # the agent checks their digest itself: it must not move on from Down either.
    for _ in range(10):
        assert S.state()["wrong"] == ("Down", "Down"), S.state()
        time.sleep(0.3)
    assert S.agent_peer("wrong")["remote_discriminator"] == 0


def no_flap_while(action):
    """Runs action with every session Up and checks that no side went down meanwhile."""
    assert L.wait_until(S.all_up, UP_TIMEOUT_S), S.state()
    mark = len(S.w.log_of(S.bird))
    before_agent = S.agent_peers()
    action()
    assert L.wait_until(S.all_up, UP_TIMEOUT_S), S.state()
    after_agent = S.agent_peers()
    # BIRD logs every state change of its sessions, and every packet it refuses: lumod's
    # Sequence Numbers kept counting up through the action, Finals sent out of band included.
    assert S.bird_changes(mark) == [], S.bird_changes(mark)
    assert S.bird_refusals(mark) == [], S.bird_refusals(mark)
    for n in up_names():
        b, a = before_agent[n], after_agent[n]
        assert a["local_discriminator"] == b["local_discriminator"], (b, a)
        assert a["remote_discriminator"] == b["remote_discriminator"], (b, a)
        assert a["lumod_rx"]["timeouts"] == b["lumod_rx"]["timeouts"], (b, a)
    return before_agent, after_agent


def test_interval_changes_go_through_poll_and_final():
    # A keyed and a meticulous session: the Finals go out of band, between the periodic
    # packets, and must carry the next Sequence Number too.
    names = ["md5", "mmd5"]

    def agent_all(pred):
        return lambda: all(pred(S.agent_peer(n)) for n in names)

    def bird_all(pred):
        return lambda: all(pred(S.bird_session(BY_NAME[n].dut)) for n in names)

    def change():
        # Ours: 300 -> 700 ms, reloaded on SIGHUP. BIRD applies what the Poll carries (its
        # detection time becomes 3 x 700 ms), and the agent sends at the slower interval once
        # the Final has come back.
        S.write_agent_config(tx_ms={n: 700 for n in names})
        S.agent.send_signal(signal.SIGHUP)
        assert L.wait_until(bird_all(lambda b: b["timeout"] == 2.1), 10.0), S.bird_sessions()
        assert L.wait_until(agent_all(lambda a: a["tx_interval_us"] == 700000 and not a["poll"]),
                            10.0), S.agent_peers()
        # Theirs: BIRD's intervals 300 -> 500 ms; its Poll is answered with Final, the agent's
        # detection time follows (3 x 500 ms) and BIRD sends at 500 ms.
        S.bird_reconfigure(interval_ms={n: 500 for n in names})
        assert L.wait_until(agent_all(lambda a: a["remote_desired_min_tx_us"] == 500000), 10.0), \
            S.agent_peers()
        for n in names:
            a = S.agent_peer(n)
            assert a["detection_time_us"] == 1500000 and a["tx_interval_us"] == 700000, a
        assert L.wait_until(bird_all(lambda b: b["interval"] == 0.5), 10.0), S.bird_sessions()
        # And back, so that the other tests see the configured intervals.
        S.write_agent_config()
        S.agent.send_signal(signal.SIGHUP)
        S.bird_reconfigure()
        assert L.wait_until(agent_all(lambda a: a["tx_interval_us"] == INTERVAL_MS * 1000 and
                                      a["detection_time_us"] == 3 * INTERVAL_MS * 1000 and
                                      not a["poll"]), 10.0), S.agent_peers()
        assert L.wait_until(bird_all(lambda b: b["interval"] == 0.3 and b["timeout"] == 0.9),
                            10.0), S.bird_sessions()

    no_flap_while(change)
    for n in names:
        assert S.agent_peer(n)["lumod_rx"]["auth_failures"] == 0, S.agent_peer(n)


def test_agent_stopped_for_10_seconds_causes_no_flap():
    def stop_agent():
        S.agent.send_signal(signal.SIGSTOP)
        try:
            time.sleep(10)
            bird = S.bird_sessions()
            assert all(bird[local_of(n)]["state"] == "Up" for n in up_names()), bird
        finally:
            S.agent.send_signal(signal.SIGCONT)

    before, after = no_flap_while(stop_agent)
    for n in up_names():
        assert after[n]["last_change_utc"] == before[n]["last_change_utc"], (before[n], after[n])
        # lumod kept transmitting, signing and counting up while the agent slept: about 10 s /
        # 300 ms packets more, which BIRD accepted (the meticulous types only with a Sequence
        # Number above the last one).
        assert after[n]["lumod_tx"]["sent"] >= before[n]["lumod_tx"]["sent"] + 20, \
            (before[n], after[n])


def test_killed_agent_restarts_and_takes_over_without_flap():
    def restart_agent():
        S.kill_agent()
        time.sleep(2)
        bird = S.bird_sessions()
        assert all(bird[local_of(n)]["state"] == "Up" for n in up_names()), bird
        S.start_agent()

    no_flap_while(restart_agent)


def test_sessions_that_failed_before_or_during_the_agents_absence_come_back():
    """Failed under the agent before it was killed, or while no agent ran: once the link is
    back BIRD sends Init to the session's discriminator, which lumod passed up to nobody and
    absorbs as unchanged since. The restarted agent acts on it: Up on both sides."""
    names = up_names()
    detect_s = 3 * INTERVAL_MS / 1000
    for when in ("before", "during"):
        assert L.wait_until(S.all_up, UP_TIMEOUT_S), (when, S.state())
        discs = {n: S.agent_peer(n)["local_discriminator"] for n in names}
        if when == "before":
            S.cut(UP_SESSIONS)
            assert L.wait_until(lambda: all(S.state()[n] == ("Down", "Down") for n in names),
                                detect_s + DOWN_SLACK_S, 0.1), (when, S.state())
            S.kill_agent()
        else:
            S.kill_agent()
            S.cut(UP_SESSIONS)
            before = lumod_stats()

            def failed():
                stats, bird = lumod_stats(), S.bird_sessions()
                return all(stats[discs[n]][0]["timeouts"] > before[discs[n]][0]["timeouts"] and
                           bird[local_of(n)]["state"] == "Down" for n in names)
            assert L.wait_until(failed, detect_s + DOWN_SLACK_S, 0.1), (when, lumod_stats())
        S.repair(UP_SESSIONS)
        # BIRD answers lumod's (latched or the agent's) Down packets with Init.
        assert L.wait_until(lambda: all(S.bird_sessions()[local_of(n)]["state"] == "Init"
                                        for n in names), 10.0), (when, S.bird_sessions())
        time.sleep(1.5)  # more Init packets, each absorbed as unchanged
        S.start_agent()
        assert L.wait_until(S.all_up, 10.0), (when, S.state(), S.w.log_of(S.agent))
        # Taken over: the same sessions in lumod, not new ones.
        after = S.agent_peers()
        assert all(after[n]["local_discriminator"] == discs[n] for n in names), (when, after)


def test_session_comes_back_when_the_peer_resends_its_last_packet():
    """At 1 s intervals neither side polls on coming Up, so a peer that comes Up again sends
    exactly the Up it sent before the failure, which lumod absorbs as unchanged. Only lumod's
    packets are lost for a while: BIRD goes Down, then the agent (BIRD's Down, or its own
    detection); repaired, BIRD answers the agent's Init with that Up."""
    names = ["none", "md5"]
    slow = {n: 1000 for n in names}

    def settled(ms):
        return lambda: all(S.agent_peer(n)["state"] == "Up" and not S.agent_peer(n)["poll"] and
                           S.agent_peer(n)["tx_interval_us"] == ms * 1000 and
                           S.bird_session(BY_NAME[n].dut)["interval"] == ms / 1000
                           for n in names)
    S.write_agent_config(tx_ms=slow, rx_ms=slow)
    S.agent.send_signal(signal.SIGHUP)
    S.bird_reconfigure(interval_ms=slow)
    try:
        assert L.wait_until(settled(1000), UP_TIMEOUT_S), (S.agent_peers(), S.bird_sessions())
        sessions = [BY_NAME[n] for n in names]
        S.cut(sessions, towards_bird_only=True)
        try:
            # The agent may have moved on to Init: BIRD's Down packets still reach it.
            def down():
                st = S.state()
                return all(st[n][0] in ("Down", "Init") and st[n][1] == "Down" for n in names)
            assert L.wait_until(down, 3 + 3 + DOWN_SLACK_S, 0.1), S.state()
        finally:
            S.repair(sessions, towards_bird_only=True)
        assert L.wait_until(lambda: all(S.state()[n] == ("Up", "Up") for n in names), 10.0), \
            (S.state(), S.agent_peers())
    finally:
        S.write_agent_config()
        S.agent.send_signal(signal.SIGHUP)
        S.bird_reconfigure()
    assert L.wait_until(settled(INTERVAL_MS), UP_TIMEOUT_S), (S.agent_peers(), S.bird_sessions())


def lumod_stats():
    """lumod's statistics by discriminator: {disc: (rx, tx)}."""
    r = S.w.lumoctl(S.dut_ns, "stats", "--json")
    assert r.returncode == 0, r.stderr
    vrf = json.loads(r.stdout)["vrfs"][0]
    rx = {x["discriminator"]: x for x in vrf["sessions"]}
    tx = {x["discriminator"]: x for x in vrf["packets"]}
    return {d: (rx.get(d), tx.get(d)) for d in rx.keys() | tx.keys()}


def capture(ns, devices, duration_s):
    """BFD packets on the devices: dicts of the fields below, the UDP payload as bytes."""
    fields = ["bfd.sta", "bfd.diag", "bfd.my_discriminator", "bfd.auth.type", "bfd.auth.key",
              "bfd.auth.seq_num", "udp.payload"]
    argv = ["nsenter", f"--net={ns}", "tshark", "-n", "-a", f"duration:{duration_s}", "-f",
            "udp dst port 3784", "-T", "fields", "-E", "occurrence=f"]
    for d in devices:
        argv += ["-i", d]
    for f in fields:
        argv += ["-e", f]
    cap = L.run(argv, check=False, timeout=60)
    out = []
    for line in cap.stdout.splitlines():
        v = line.split("\t")
        if len(v) != len(fields) or not v[0]:
            continue
        p = {"state": int(v[0], 0), "diag": int(v[1], 0), "my": int(v[2], 0),
             "payload": bytes.fromhex(v[6].replace(":", ""))}
        if v[3]:
            p.update(auth_type=int(v[3], 0), key_id=int(v[4], 0),
                     seq=int(v[5], 0) if v[5] else None)
        out.append(p)
    assert out or cap.returncode == 0, cap.stderr
    return out


def signed_correctly(payload, s):
    """Whether a BFD packet carries the authentication section of session s, checked here with
    hashlib against the key."""
    auth_type = AUTH_TYPES[s.bird_auth]
    if len(payload) < 26 or payload[24] != auth_type or payload[26] != s.key_id:
        return False
    if auth_type == 1:
        return payload[25] == 3 + len(s.key) and payload[27:27 + len(s.key)] == s.key
    name, size = DIGESTS[auth_type]
    length = payload[3]
    signed = payload[:32] + s.key.ljust(size, b"\0") + payload[32 + size:length]
    return hashlib.new(name, signed).digest() == payload[32:32 + size]


def test_failure_while_agent_stopped_is_detected_and_latched_on_the_wire():
    assert L.wait_until(S.all_up, UP_TIMEOUT_S)
    agent = S.agent_peers()
    disc = {n: agent[n]["local_discriminator"] for n in up_names()}
    detect_s = max(agent[n]["detection_time_us"] for n in up_names()) / 1e6
    before = lumod_stats()
    S.agent.send_signal(signal.SIGSTOP)
    S.bird.send_signal(signal.SIGSTOP)  # the peer falls silent
    try:
        def failed():
            stats = lumod_stats()
            return all(stats[disc[n]][0]["timeouts"] > before[disc[n]][0]["timeouts"]
                       for n in up_names())
        assert L.wait_until(failed, detect_s + DOWN_SLACK_S, 0.1), lumod_stats()

        def latched():  # from the next transmission on
            stats = lumod_stats()
            return all(stats[disc[n]][1]["latched"] > before[disc[n]][1]["latched"]
                       for n in up_names())
        assert L.wait_until(latched, 5.0, 0.1), lumod_stats()
        seen = capture(S.peer_ns, [s.peer_dev for s in UP_SESSIONS], 3)
    finally:
        S.bird.send_signal(signal.SIGCONT)
        S.agent.send_signal(signal.SIGCONT)
    for n in up_names():
        s = {name: s for name, s, _, _ in peers()}[n]
        mine = [p for p in seen if p["my"] == disc[n]]
        assert len(mine) >= 2, (n, seen)
        assert all(p["state"] == 1 and p["diag"] == 1 for p in mine), (n, mine)
        if s.bird_auth:
            assert all(signed_correctly(p["payload"], s) for p in mine), (n, mine)
        if s.bird_auth and s.bird_auth.startswith("meticulous"):
            seqs = [p["seq"] for p in mine]
            assert all(b == a + 1 for a, b in zip(seqs, seqs[1:])), (n, seqs)
    # BIRD accepts the latched packets (it goes Down on them) and the sessions come Up again.
    assert L.wait_until(S.all_up, UP_TIMEOUT_S), S.state()


def test_cut_link_brings_both_sides_down_and_restoring_it_brings_them_up():
    assert L.wait_until(S.all_up, UP_TIMEOUT_S)
    s = BY_NAME["msha1"]
    cut = ["msha1", "msha1-v6"]
    others = [n for n in up_names() if n not in cut]
    mark = len(S.w.log_of(S.bird))
    detect_s = S.agent_peer("msha1")["detection_time_us"] / 1e6
    S.ip(S.peer_ns, "link", "set", s.peer_dev, "down")
    try:
        def down():
            # BIRD drops the sessions of an interface that went down.
            st = S.state()
            return all(st[n][0] == "Down" and st[n][1] in ("Down", None) for n in cut)
        assert L.wait_until(down, detect_s + DOWN_SLACK_S, 0.1), S.state()
        assert S.agent_peer("msha1")["diag"] == 1, S.agent_peer("msha1")
        assert S.all_up(others), S.state()
    finally:
        S.ip(S.peer_ns, "link", "set", s.peer_dev, "up")
    assert L.wait_until(S.all_up, UP_TIMEOUT_S), (S.state(), S.agent_peers())
    assert S.agent_peer("msha1")["diag"] == 0
    cut_addresses = {s.dut, s.v6[0]}
    assert all(addr in cut_addresses for addr, _, _ in S.bird_changes(mark)), \
        S.bird_changes(mark)


def test_key_changed_on_the_peer_takes_the_session_down_until_restored():
    assert L.wait_until(S.all_up, UP_TIMEOUT_S)
    s = BY_NAME["sha1"]
    failures = []

    def refused():
        a = S.agent_peer("sha1")
        failures.append(a["lumod_rx"]["auth_failures"])
        return a["state"] == "Down" and S.bird_session(s.dut)["state"] == "Down"
    S.bird_reconfigure(keys={"sha1": b"a-new-key"})
    try:
        assert L.wait_until(refused, UP_TIMEOUT_S), (S.state(), S.agent_peer("sha1"))
        assert max(failures) >= 1, failures
        for _ in range(5):
            assert S.state()["sha1"] == ("Down", "Down"), S.state()
            time.sleep(0.3)
    finally:
        S.bird_reconfigure()
    assert L.wait_until(S.all_up, UP_TIMEOUT_S), (S.state(), S.agent_peer("sha1"))


def test_restarted_peer_is_accepted_again():
    """BIRD starts its sequence numbers anew: lumod must forget the old ones once the session
    has received nothing for long enough (RFC 5880 section 6.8.1, bfd.RcvAuthSeqKnown)."""
    assert L.wait_until(S.all_up, UP_TIMEOUT_S)
    S.bird.kill()
    S.bird.wait()
    S.bird.log.close()
    S.start_bird()
    assert L.wait_until(S.all_up, UP_TIMEOUT_S), (S.state(), S.agent_peers())


def test_keys_appear_in_no_output():
    texts = [S.w.log_of(S.agent), S.w.log_of(S.lumod), json.dumps(S.agent_peers()),
             S.w.lumoctl(S.dut_ns, "stats", "--json").stdout]
    for s in SESSIONS:
        if s.key:
            assert not any(s.key.decode() in t for t in texts), s.name


def main():
    global S
    L.require_root()
    S = Setup()
    try:
        L.main([test_every_authentication_type_comes_up_on_both_sides,
                test_different_keys_never_come_up,
                test_interval_changes_go_through_poll_and_final,
                test_agent_stopped_for_10_seconds_causes_no_flap,
                test_killed_agent_restarts_and_takes_over_without_flap,
                test_sessions_that_failed_before_or_during_the_agents_absence_come_back,
                test_session_comes_back_when_the_peer_resends_its_last_packet,
                test_failure_while_agent_stopped_is_detected_and_latched_on_the_wire,
                test_cut_link_brings_both_sides_down_and_restoring_it_brings_them_up,
                test_key_changed_on_the_peer_takes_the_session_down_until_restored,
                test_restarted_peer_is_accepted_again,
                test_keys_appear_in_no_output])
    finally:
        S.close()


if __name__ == "__main__":
    main()
