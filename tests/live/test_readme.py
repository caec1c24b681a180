"""Every shell command of README.md, run as its blocks say (the convention is in the comment at
the top of README.md): in a private network namespace (lumod's endpoint there is the test's own)
and a private mount namespace with an empty /run (`ip netns`, lumod's namespace folder and the
agent's status socket are the test's own), in a scratch folder with the repository's top-level
entries linked in and `build` the build tree under test. `sudo` runs the command as it is (the
test is root), lumod, lumoctl and lumo-agent are the build tree's, DESTDIR is a scratch folder.
Blocks marked `check` are not run: their syntax is checked and every program they name must
exist (a repository script with argparse must list the options given in its --help; the units
that systemctl names must be among those installed); the test prints which and why."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

import lumo_live as L

REPO = os.path.abspath(os.path.join(L.HERE, "..", ".."))
README = os.path.join(REPO, "README.md")
BLOCK = re.compile(r"^```sh\b([^\n]*)\n(.*?)^```$", re.S | re.M)
RETRY_S = 30.0
READY_S = 20.0
TOOLS = {"lumod": "src/tools/lumod", "lumoctl": "src/tools/lumoctl",
         "lumo-agent": "src/agent/lumo-agent"}


def blocks(text):
    """(mode, options, body) of every ```sh block, in order."""
    out = []
    for m in BLOCK.finditer(text):
        words = shlex.split(m.group(1))
        mode = words[0] if words and "=" not in words[0] else "run"
        opts = dict(w.split("=", 1) for w in words if "=" in w)
        assert mode in ("run", "background", "retry", "check"), m.group(1)
        assert mode != "background" or "ready" in opts, f"background block without ready: {m}"
        assert mode != "check" or "why" in opts, f"check block without why: {m}"
        out.append((mode, opts, m.group(2)))
    return out


def commands(body):
    """The simple commands of a block, each as its words (continuations joined, the pipes,
    lists and `sudo` and VAR=value prefixes taken apart)."""
    out = []
    for line in body.replace("\\\n", " ").splitlines():
        for part in re.split(r"&&|\|\||[;|]", line):
            words = shlex.split(part, comments=True)
            while words and (words[0] == "sudo" or re.match(r"^[A-Z_]+=", words[0])):
                words.pop(0)
            if words:
                out.append(words)
    return out


class Setting:
    """The private namespaces, the scratch folder and the commands' environment."""

    def __init__(self):
        self.w = L.World()
        self.daemons = []
        try:
            self.net = self.w.add_netns("readme", served=False)
            self.mnt = os.path.join(self.w.own, "readme-mnt")
            open(self.mnt, "w").close()
            L.run(["unshare", f"--mount={self.mnt}", "--propagation", "private", "true"])
            self.w.namespaces.append(self.mnt)
            self.inside(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/run"])
            self.cwd = tempfile.mkdtemp(prefix="lumo-readme-")
            os.chmod(self.cwd, 0o755)  # bfdd runs as frr and reaches ./frr through it
            for name in os.listdir(REPO):
                if name not in (".git", "build"):
                    os.symlink(os.path.join(REPO, name), os.path.join(self.cwd, name))
            os.symlink(os.path.abspath(L.BUILD_DIR), os.path.join(self.cwd, "build"))
            self.dest = os.path.join(self.w.root, "dest")
            bindir = os.path.join(self.w.root, "bin")
            os.mkdir(bindir)
            with open(os.path.join(bindir, "sudo"), "w") as f:
                f.write('#!/bin/sh\nexec "$@"\n')
            os.chmod(os.path.join(bindir, "sudo"), 0o755)
            for tool, path in TOOLS.items():
                os.symlink(os.path.join(os.path.abspath(L.BUILD_DIR), path),
                           os.path.join(bindir, tool))
            self.env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"],
                            DESTDIR=self.dest)
        except BaseException:
            self.close()
            raise

    def inside(self, argv):
        """argv in the private namespaces; raises when it fails."""
        L.run(["nsenter", f"--net={self.net}", f"--mount={self.mnt}", *argv])

    def argv(self, script):
        return ["nsenter", f"--net={self.net}", f"--mount={self.mnt}", "bash", "-euo",
                "pipefail", "-c", f"cd {shlex.quote(self.cwd)}\n{script}"]

    def sh(self, script, timeout_s=120):
        return subprocess.run(self.argv(script), capture_output=True, text=True, env=self.env,
                              timeout=timeout_s)

    def run_block(self, body):
        r = self.sh(body)
        assert r.returncode == 0, f"{body}\nexit {r.returncode}\n{r.stdout}\n{r.stderr}"

    def retry_block(self, body, what):
        last = [None]

        def ok():
            last[0] = self.sh(body, timeout_s=30)
            return last[0].returncode == 0
        assert L.wait_until(ok, RETRY_S, 0.5), \
            f"{what}: {body}\n{last[0].stdout}\n{last[0].stderr}\n{self.daemon_logs()}"

    def start(self, body, ready):
        log = open(os.path.join(self.w.root, f"daemon-{len(self.daemons)}.log"), "w+")
        proc = subprocess.Popen(self.argv("exec " + body.strip()), stdout=log,
                                stderr=subprocess.STDOUT, env=self.env, start_new_session=True)
        self.daemons.append((proc, log, body))

        def up():
            assert proc.poll() is None, f"{body} exited {proc.returncode}: {self.daemon_logs()}"
            return self.sh(ready, timeout_s=15).returncode == 0
        assert L.wait_until(up, READY_S, 0.2), f"never ready ({ready}): {self.daemon_logs()}"

    def daemon_logs(self):
        out = []
        for _, log, body in self.daemons:
            log.flush()
            log.seek(0)
            out.append(f"--- {body.strip()}\n{log.read()[-3000:]}")
        return "\n".join(out)

    def check_block(self, body):
        """Syntax, and that every program named exists: a repository path, a tool of the build
        tree, or one on PATH; the units systemctl names must be installed in DESTDIR."""
        r = subprocess.run(["bash", "-n", "-c", body], capture_output=True, text=True)
        assert r.returncode == 0, f"{body}: {r.stderr}"
        for words in commands(body):
            prog = words[0]
            if "/" in prog:
                path = os.path.join(REPO, prog)
                assert os.path.isfile(path) and os.access(path, os.X_OK), f"{prog} missing"
                # A repository program with argparse says in its --help (which runs nothing)
                # whether it has the options the block gives it.
                if "argparse" in open(path).read():
                    usage = L.run([path, "--help"], timeout=30).stdout
                    for opt in [w.split("=")[0] for w in words[1:] if w.startswith("--")]:
                        assert re.search(rf"{re.escape(opt)}\b", usage), f"{prog}: no {opt}"
            else:
                assert shutil.which(prog, path=self.env["PATH"]), f"{prog} not installed"
            if prog == "systemctl":
                for unit in [w for w in words[1:] if not w.startswith("-")][1:]:
                    unit_file = os.path.join(self.dest, "usr/lib/systemd/system",
                                             unit if "." in unit else unit + ".service")
                    assert os.path.isfile(unit_file), f"systemctl names {unit}: not installed"
            if prog == "systemd-sysusers":
                assert os.path.isfile(os.path.join(self.dest, "usr/lib/sysusers.d/lumo.conf"))

    def close(self):
        for proc, log, _ in reversed(self.daemons):
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
                    proc.wait()
            log.close()
        self.w.close()
        if getattr(self, "cwd", None):
            shutil.rmtree(self.cwd, ignore_errors=True)


def test_convention_reads_every_block():
    """Every ```sh block is parsed, and no shell command hides in a block of another kind."""
    text = open(README).read()
    found = blocks(text)
    assert found and len(re.findall(r"^```sh", text, re.M)) == len(found), \
        "a ```sh block the pattern missed"
    # The README's two fresh-machine commands are there (checked below, never run here).
    checked = [b for m, _, b in found if m == "check"]
    assert "./scripts/run-lumod\n" in checked and "./scripts/test\n" in checked, checked
    for m in re.finditer(r"^```([a-z]*)[^\n]*\n(.*?)^```$", text, re.S | re.M):
        if m.group(1) != "sh":
            assert not re.search(r"^\s*(sudo|lumoctl|lumod|lumo-agent|cmake)\b", m.group(2),
                                 re.M), f"a command outside a ```sh block:\n{m.group(2)}"
    assert commands("sudo A=1 lumoctl -j stats | grep -q x && echo y\n") == \
        [["lumoctl", "-j", "stats"], ["grep", "-q", "x"], ["echo", "y"]]


def test_every_command_runs():
    if not (os.access("/usr/lib/frr/bfdd", os.X_OK) and shutil.which("vtysh")
            and shutil.which("bird") and shutil.which("birdc")):
        print("skipped: FRR (bfdd, vtysh) or BIRD (bird, birdc) is not installed")
        raise SystemExit(L.SKIP)
    host_socket = os.path.exists("/run/lumo-agent/status.sock")
    s = Setting()
    try:
        started = time.monotonic()
        for mode, opts, body in blocks(open(README).read()):
            first = body.strip().splitlines()[0]
            if mode == "check":
                s.check_block(body)
                print(f"checked, not run ({opts['why']}): {first}")
            elif mode == "background":
                s.start(body, opts["ready"])
                print(f"started: {first}")
            elif mode == "retry":
                s.retry_block(body, "never succeeded")
                print(f"succeeded: {first}")
            else:
                s.run_block(body)
                print(f"ran: {first}")
        # What the install put in DESTDIR is what the units and the example refer to.
        for path in ("usr/sbin/lumod", "usr/sbin/lumo-agent", "usr/bin/lumoctl",
                     "etc/lumo/lumo-agent.conf"):
            assert os.path.exists(os.path.join(s.dest, path)), path
        # The daemons are still running at the end: none of the commands upset them.
        for proc, _, body in s.daemons:
            assert proc.poll() is None, f"{body} exited: {s.daemon_logs()}"
        print(f"README: every block done in {time.monotonic() - started:.1f} s")
    finally:
        s.close()
    # Nothing escaped the private setting: the machine's /run holds no agent socket of ours,
    # and nothing was written into the repository.
    assert os.path.exists("/run/lumo-agent/status.sock") == host_socket
    assert not os.path.exists(os.path.join(REPO, "lumo-agent.conf"))
    assert not os.path.exists(os.path.join(REPO, "frr"))
    assert not os.path.exists(os.path.join(REPO, "bird"))


if __name__ == "__main__":
    L.main([test_convention_reads_every_block, test_every_command_runs])
