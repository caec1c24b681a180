"""lumo-agent as an operator drives it: one agent per status socket, `check` that touches
nothing, `reload` that says whether the running agent took the file, SIGHUP as before.

Peers point at an address nobody answers from (the far end of a veth pair with no address): the sessions stay Down, which
is all these cases need of them."""

import json
import os
import signal
import subprocess

import lumo_live as L

LOCAL = "192.0.2.1"


class Agent:
    """lumod and one agent in a namespace of their own, with a veth pair for the peers."""

    def __init__(self, *lumod_args):
        self.w = L.World()
        try:
            self.ns = self.w.add_netns("agent-cli", served=False)
            for args in (["link", "add", "d0", "type", "veth", "peer", "name", "d1"],
                         ["link", "set", "d1", "up"],
                         ["addr", "add", f"{LOCAL}/24", "dev", "d0"],
                         ["link", "set", "d0", "up"]):
                L.run(["nsenter", f"--net={self.ns}", "ip", *args])
            self.lumod = self.w.start_lumod(self.ns, *lumod_args)
            self.config = os.path.join(self.w.root, "lumo-agent.conf")
            self.socket = os.path.join(self.w.root, "agent", "status.sock")
        except BaseException:
            self.w.close()
            raise

    def write_config(self, peers, extra=""):
        text = f"[agent]\nstatus-socket = {self.socket}\nnetns-dir = {self.w.served}\n"
        for i, name in enumerate(peers):
            text += f"\n[peer {name}]\nlocal = {LOCAL}\nremote = 192.0.2.{10 + i}\n"
        with open(self.config, "w") as f:
            f.write(text + extra)

    def agent(self, *args, timeout=20):
        return subprocess.run(["nsenter", f"--net={self.ns}", L.AGENT, *args],
                              capture_output=True, text=True, timeout=timeout)

    def peers(self):
        r = self.agent("status", "--json", "--socket", self.socket)
        assert r.returncode == 0, r
        return {p["name"]: p for p in json.loads(r.stdout)["peers"]}

    def lumod_discs(self):
        r = self.w.lumoctl(self.ns, "stats", "--json")
        assert r.returncode == 0, r
        return sorted(s["discriminator"] for v in json.loads(r.stdout)["vrfs"]
                      for s in v["sessions"])

    def close(self):
        self.w.close()


BAD_CONFIGS = [
    # (text, line of the error, a word of the message)
    ("[agent]\nstatus-socket = relative\n", 2, "status-socket"),
    ("[peer a]\nlocal = 192.0.2.1\nremote = 192.0.2.2\ndetect-mult = 0\n", 4, "detect-mult"),
    ("[peer a]\nlocal = 192.0.2.1\n", 1, "required"),
    ("[peer a]\nlocal = 192.0.2.1\nremote = 192.0.2.2\nauth = keyed-sha1\n", 1, "auth-key-file"),
    ("[nonsense\n", 1, ""),
]


def test_check_validates_without_lumod():
    # No lumod in this namespace: check must not need one (nor start anything).
    w = L.World()
    try:
        ns = w.add_netns("check", served=False)
        good = os.path.join(w.root, "good.conf")
        with open(good, "w") as f:
            f.write("[peer a]\nlocal = 192.0.2.1\nremote = 192.0.2.2\n"
                    "[peer b]\nlocal = 192.0.2.1\nremote = 192.0.2.3\n")
        r = L.run(["nsenter", f"--net={ns}", L.AGENT, "check", good], check=False)
        assert r.returncode == 0, r
        assert r.stdout == f"{good}: configuration OK (2 peers)\n", r.stdout
        for text, line, word in BAD_CONFIGS:
            bad = os.path.join(w.root, "bad.conf")
            with open(bad, "w") as f:
                f.write(text)
            r = L.run(["nsenter", f"--net={ns}", L.AGENT, "check", bad], check=False)
            assert r.returncode == 1, (text, r)
            assert r.stderr.startswith(f"{bad}:{line}: "), (text, r.stderr)
            assert word in r.stderr and r.stdout == "", (text, r)
        missing = os.path.join(w.root, "missing.conf")
        r = L.run([L.AGENT, "check", missing], check=False)
        assert r.returncode == 1 and r.stderr.startswith(f"{missing}: "), r
        r = L.run([L.AGENT, "check"], check=False)
        assert r.returncode == 2 and r.stderr.startswith("lumo-agent: "), r
    finally:
        w.close()


def test_second_agent_refuses_and_leaves_the_first_alone():
    a = Agent()
    try:
        a.write_config(["p1", "p2"])
        first = a.w.start_agent(a.ns, a.config, a.socket)
        before = a.peers()
        discs = a.lumod_discs()
        assert len(discs) == 2, discs
        inode = os.stat(a.socket).st_ino
        # The same configuration, and one with another peer set: both refused before lumod.
        for peers in (["p1", "p2"], ["other"]):
            other_config = os.path.join(a.w.root, "second.conf")
            a.write_config(peers)
            os.replace(a.config, other_config)
            r = a.agent("--config", other_config)
            assert r.returncode == 1, r
            assert r.stderr.startswith(f"lumo-agent: status socket {a.socket}: another "
                                       "lumo-agent is running"), r.stderr
            assert os.stat(a.socket).st_ino == inode, "the first agent's socket was replaced"
            assert a.lumod_discs() == discs, "the second agent touched lumod"
        after = a.peers()
        assert {n: p["local_discriminator"] for n, p in after.items()} == \
            {n: p["local_discriminator"] for n, p in before.items()}
        assert first.poll() is None
        # Once the first stops, the lock is free again for the next agent. (Sessions never
        # heard from are set up anew rather than taken over.)
        a.write_config(["p1", "p2"])
        assert a.w.stop(first) == 0
        second = a.w.start_agent(a.ns, a.config, a.socket)
        assert sorted(a.peers()) == ["p1", "p2"]
        assert len(a.lumod_discs()) == 2
        assert a.w.stop(second) == 0
    finally:
        a.close()


def test_reload_reports_whether_the_agent_took_the_file():
    a = Agent()
    try:
        a.write_config(["p1"])
        proc = a.w.start_agent(a.ns, a.config, a.socket)
        a.write_config(["p1", "p2"])
        r = a.agent("reload", "--socket", a.socket)
        assert r.returncode == 0, r
        assert r.stdout == f"reloaded {a.config} (2 peers)\n", r.stdout
        assert sorted(a.peers()) == ["p1", "p2"]
        # A file with an error: refused with its line, the running configuration stays.
        a.write_config(["p1", "p2", "p3"], extra="detect-mult = 0\n")
        r = a.agent("reload", "--socket", a.socket)
        assert r.returncode == 1, r
        assert r.stderr.startswith("lumo-agent: reload refused, keeping the running "
                                   f"configuration: {a.config}:"), r.stderr
        assert "detect-mult" in r.stderr and r.stdout == "", r
        assert sorted(a.peers()) == ["p1", "p2"]
        # The socket is found through --config as well.
        a.write_config(["p1", "p2", "p3"])
        r = a.agent("--config", a.config, "reload")
        assert r.returncode == 0 and "(3 peers)" in r.stdout, r
        assert sorted(a.peers()) == ["p1", "p2", "p3"]
        # SIGHUP still reloads: p3 goes (AdminDown first: never heard from, so at once).
        a.write_config(["p1", "p2"])
        proc.send_signal(signal.SIGHUP)
        assert L.wait_until(lambda: sorted(a.peers()) == ["p1", "p2"], 10.0), a.peers()
        r = a.agent("reload", "--socket", os.path.join(a.w.root, "nobody.sock"))
        assert r.returncode == 1 and "is lumo-agent running?" in r.stderr, r
        assert proc.poll() is None
        log = a.w.log_of(proc)
        assert "asked over the status socket" in log, log
    finally:
        a.close()


def test_status_brief_and_detail():
    # With lumod's statistics in shared memory, read from the tables.
    a = Agent("--toggle_BfdShmemStats_enabled")
    key = os.path.join(a.w.root, "p2.key")
    secret = "never-shown-secret"
    with open(key, "w") as f:
        f.write(secret)
    os.chmod(key, 0o600)
    try:
        a.write_config(["p1", "p2"], extra=f"auth = keyed-sha1\nauth-key-id = 7\n"
                                           f"auth-key-file = {key}\n")
        proc = a.w.start_agent(a.ns, a.config, a.socket)
        r = a.agent("status", "--socket", a.socket)
        assert r.returncode == 0, r
        lines = r.stdout.splitlines()
        assert lines[0].split() == ["PEER", "NAMESPACE", "LOCAL", "->", "REMOTE", "STATE",
                                    "REMOTE", "DIAGNOSTIC", "TX", "MS", "DETECT", "MS",
                                    "UPTIME", "FLAPS"], lines[0]
        assert len(lines) == 3, r.stdout
        for line, name, remote in zip(lines[1:], ("p1", "p2"), ("192.0.2.10", "192.0.2.11")):
            assert line.split()[:7] == [name, "-", LOCAL, "->", remote, "Down", "Down"], line
            assert " no diagnostic " in line and line.split()[-2:] == ["-", "0"], line

        # The agent answers from its start, before it has installed every peer in lumod; the
        # lines of lumod's records come once p2's session and packet are there.
        def detail():
            out = a.agent("status", "p2", "--socket", a.socket)
            return out if out.returncode == 0 and "lumod tx " in out.stdout else None
        r = L.wait_until(detail, 10) or a.agent("status", "p2", "--socket", a.socket)
        assert r.returncode == 0, r
        assert r.stdout.startswith("peer p2\n"), r.stdout
        for line in ("  mode             single-hop\n",
                     "  addresses        192.0.2.1 -> 192.0.2.11\n",
                     "  authentication   keyed-sha1, key ID 7\n",
                     "  diagnostic       no diagnostic (0)\n"):
            assert line in r.stdout, (line, r.stdout)
        assert "lumod rx         packets 0" in r.stdout, r.stdout
        assert "lumod tx         sent " in r.stdout and "statistics:" not in r.stdout, r.stdout
        p2 = json.loads(a.agent("status", "-j", "p2", "--socket", a.socket).stdout)
        assert p2["auth_type"] == "keyed-sha1" and p2["auth_key_id"] == 7, p2
        assert p2["lumod_tx"]["sent"] >= 1 and "lumod_stats_error" not in p2, p2
        p1 = a.peers()["p1"]
        assert p1["auth_type"] == "none" and p1["auth_key_id"] is None, p1
        for args in (["status"], ["status", "p2"], ["status", "-j"], ["status", "-j", "p2"]):
            out = a.agent(*args, "--socket", a.socket).stdout
            assert secret not in out and secret.encode().hex() not in out, (args, out)
        assert secret not in a.w.log_of(proc)
        r = a.agent("status", "p3", "--socket", a.socket)
        assert r.returncode == 1 and r.stderr == "lumo-agent: no peer p3\n", r
        # lumoctl reads the tables too.
        r = a.w.lumoctl(a.ns, "stats")
        assert r.returncode == 0 and "shared-memory tables" in r.stdout, r
        assert "Sessions: 2" in r.stdout and "Packets: 2" in r.stdout, r.stdout
    finally:
        a.close()


def test_status_of_any_peer_name():
    a = Agent()
    long_name = "n" * 64  # the longest a name may be
    try:
        a.write_config(["json", long_name])
        a.w.start_agent(a.ns, a.config, a.socket)
        r = a.agent("status", "json", "--socket", a.socket)
        assert r.returncode == 0 and r.stdout.startswith("peer json\n"), r
        r = a.agent("status", "-j", long_name, "--socket", a.socket)
        assert r.returncode == 0 and json.loads(r.stdout)["name"] == long_name, r
        r = a.agent("status", "-j", "json", "--socket", a.socket)
        assert r.returncode == 0 and json.loads(r.stdout)["name"] == "json", r
    finally:
        a.close()


if __name__ == "__main__":
    L.main([test_check_validates_without_lumod,
            test_second_agent_refuses_and_leaves_the_first_alone,
            test_reload_reports_whether_the_agent_took_the_file,
            test_status_brief_and_detail, test_status_of_any_peer_name])
