#!/usr/bin/env python3
"""What `cmake --install` puts in a DESTDIR works from there: the installed lumod (telling a
notify socket when it is ready and when it stops), lumoctl and lumo-agent, C and C++ clients
built with the installed pkg-config files, and the Python package on the installed library."""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile

from lumo_live import BUILD_DIR, World, main, run, wait_until

DEST = tempfile.mkdtemp(prefix="lumo-install-")
ENV = dict(os.environ)


def installed(path):
    return os.path.join(DEST, path.lstrip("/"))


def libdir():
    """The installed library folder (multiarch on Debian)."""
    found = glob.glob(installed("/usr/lib/*/liblumo_bfd.so.0")) or \
        glob.glob(installed("/usr/lib/liblumo_bfd.so.0"))
    assert found, "liblumo_bfd.so.0 not installed"
    return os.path.dirname(found[0])


def setup():
    r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"],
                       capture_output=True, text=True, env=dict(os.environ, DESTDIR=DEST))
    assert r.returncode == 0, r.stdout + r.stderr
    ENV["LD_LIBRARY_PATH"] = libdir()


def test_layout_and_no_build_tree_paths():
    lib = os.path.relpath(libdir(), DEST)
    for path in ["usr/sbin/lumod", "usr/sbin/lumo-agent", "usr/bin/lumoctl",
                 f"{lib}/liblumo.so.0", f"{lib}/liblumo_bfd.so.0", f"{lib}/liblumo_bfd.so",
                 f"{lib}/pkgconfig/lumo.pc", f"{lib}/pkgconfig/lumo_bfd.pc",
                 "usr/include/lumo/bfd.h", "usr/include/lumo/client.h",
                 "usr/lib/systemd/system/lumod.service",
                 "usr/lib/systemd/system/lumo-agent.service", "usr/lib/sysusers.d/lumo.conf",
                 "etc/lumo/lumo-agent.conf", "usr/share/man/man8/lumod.8",
                 "usr/share/man/man8/lumoctl.8", "usr/share/man/man8/lumo-agent.8",
                 "usr/share/man/man5/lumo-agent.conf.5",
                 "usr/share/bash-completion/completions/lumoctl",
                 "usr/share/bash-completion/completions/lumo-agent",
                 "usr/share/doc/lumo/operations.md", "usr/lib/python3/dist-packages/lumo_bfd"]:
        assert os.path.exists(installed(path)), f"{path} not installed"
    for name, soname in [("liblumo_bfd.so.0", "liblumo_bfd.so.0"),
                         ("liblumo.so.0", "liblumo.so.0")]:
        dyn = run(["readelf", "-d", os.path.join(libdir(), name)]).stdout
        assert f"Library soname: [{soname}]" in dyn, dyn
    for path in ["usr/sbin/lumod", "usr/sbin/lumo-agent", "usr/bin/lumoctl",
                 f"{lib}/liblumo.so.0", f"{lib}/liblumo_bfd.so.0"]:
        dyn = run(["readelf", "-d", installed(path)]).stdout
        assert "RPATH" not in dyn and "RUNPATH" not in dyn, f"{path} has a run path:\n{dyn}"
    # Installed text names installed paths, never the build tree or the DESTDIR.
    for path in [f"{lib}/pkgconfig/lumo.pc", f"{lib}/pkgconfig/lumo_bfd.pc",
                 "usr/lib/systemd/system/lumod.service",
                 "usr/lib/systemd/system/lumo-agent.service"]:
        text = open(installed(path)).read()
        assert BUILD_DIR not in text and DEST not in text, f"{path}:\n{text}"
        assert not re.search(r"@[a-z_]+@", text), f"{path}: a placeholder is left:\n{text}"
    unit = open(installed("usr/lib/systemd/system/lumo-agent.service")).read()
    assert "ExecStart=/usr/sbin/lumo-agent --config /etc/lumo/lumo-agent.conf" in unit


def test_library_exports_only_prefixed_symbols():
    out = run(["nm", "-D", "--defined-only", os.path.join(libdir(), "liblumo_bfd.so.0")]).stdout
    symbols = [line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()]
    functions = [s for s in symbols if s != "LUMO_BFD_0"]  # the version node
    assert "lumo_packet_valid" in functions and "lumo_auth_valid" in functions, functions
    stray = [s for s in functions if not s.startswith("lumo_")]
    assert not stray, f"unprefixed exports: {stray}"


def test_second_install_keeps_the_operators_configuration():
    conf = installed("/etc/lumo/lumo-agent.conf")
    with open(conf, "a") as f:
        f.write("# edited by the operator\n")
    r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"],
                       capture_output=True, text=True, env=dict(os.environ, DESTDIR=DEST))
    assert r.returncode == 0, r.stderr
    assert open(conf).read().endswith("# edited by the operator\n")


def test_another_prefix_is_named_in_the_installed_files():
    dest = tempfile.mkdtemp(prefix="lumo-install-opt-")
    try:
        r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", "/opt/lumo"],
                           capture_output=True, text=True, env=dict(os.environ, DESTDIR=dest))
        assert r.returncode == 0, r.stderr
        pc = glob.glob(os.path.join(dest, "opt/lumo/lib*/**/lumo_bfd.pc"), recursive=True)
        assert pc and "prefix=/opt/lumo\n" in open(pc[0]).read(), pc
        unit = open(os.path.join(dest, "opt/lumo/lib/systemd/system/lumo-agent.service")).read()
        assert ("ExecStart=/opt/lumo/sbin/lumo-agent --config /opt/lumo/etc/lumo/lumo-agent.conf"
                in unit), unit
        assert os.path.exists(os.path.join(dest, "opt/lumo/etc/lumo/lumo-agent.conf"))
    finally:
        shutil.rmtree(dest, ignore_errors=True)


def notify_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    s.settimeout(20.0)
    return s


def expect_notification(sock, text):
    """Reads notifications until one holds the line `text`; returns all lines read."""
    lines = []
    while text not in lines:
        lines += sock.recv(4096).decode().splitlines()
    return lines


def in_ns(ns, argv, **kw):
    return subprocess.run(["nsenter", f"--net={ns}", *argv], capture_output=True, text=True,
                          env=ENV, timeout=30, **kw)


def test_installed_daemons_run_and_notify():
    world = World()
    try:
        ns = world.add_netns("home", served=False)
        blue = world.add_netns("blue")  # served by lumod from the start
        notify_path = os.path.join(world.root, "notify")
        sock = notify_socket(notify_path)
        lumod = subprocess.Popen(["nsenter", f"--net={ns}", installed("/usr/sbin/lumod"),
                                  "--netns-dir", world.served, "--no-rt"],
                                 env=dict(ENV, NOTIFY_SOCKET=notify_path),
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            expect_notification(sock, "READY=1")
            # Ready means every namespace served at start answers: no retry here.
            lumoctl = installed("/usr/bin/lumoctl")
            for args in [[], ["--netns", "blue"]]:
                r = in_ns(ns, [lumoctl, "--netns-dir", world.served, *args, "status"])
                assert r.returncode == 0, f"lumoctl {args} status: {r.stderr}"
            assert os.path.exists(blue)

            # The installed agent with a session of its own: ready once it is installed.
            agent = installed("/usr/sbin/lumo-agent")
            r = in_ns(ns, [agent, "--help"])
            assert r.returncode == 0 and "status" in r.stdout, r.stdout + r.stderr
            if re.search(r"^\s+check\s", r.stdout, re.M):
                c = in_ns(ns, [agent, "check", installed("/etc/lumo/lumo-agent.conf")])
                assert c.returncode == 0, c.stdout + c.stderr
            if "--version" in r.stdout:
                v = in_ns(ns, [agent, "--version"])
                assert v.returncode == 0 and "0." in v.stdout, v.stdout + v.stderr
            status_socket = os.path.join(world.root, "agent.sock")
            config = os.path.join(world.root, "agent.conf")
            with open(config, "w") as f:
                f.write(f"[agent]\nstatus-socket = {status_socket}\nnetns-dir = {world.served}\n"
                        "[peer loop]\nlocal = 127.0.0.1\nremote = 127.0.0.2\nmode = multihop\n")
            agent_notify = os.path.join(world.root, "agent-notify")
            agent_sock = notify_socket(agent_notify)
            proc = subprocess.Popen(["nsenter", f"--net={ns}", agent, "--config", config],
                                    env=dict(ENV, NOTIFY_SOCKET=agent_notify),
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                expect_notification(agent_sock, "READY=1")
                r = in_ns(ns, [agent, "status", "--socket", status_socket])
                assert r.returncode == 0 and "loop" in r.stdout, r.stdout + r.stderr
                r = in_ns(ns, [lumoctl, "--netns-dir", world.served, "stats", "--json"])
                assert r.returncode == 0, r.stderr
                proc.send_signal(signal.SIGTERM)
                expect_notification(agent_sock, "STOPPING=1")
                assert proc.wait(20) == 0, proc.stdout.read()
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                agent_sock.close()

            cpp_client_status(ns)

            lumod.send_signal(signal.SIGTERM)
            expect_notification(sock, "STOPPING=1")
            assert lumod.wait(30) == 0, lumod.stdout.read()
        finally:
            if lumod.poll() is None:
                lumod.kill()
                lumod.wait()
            sock.close()
    finally:
        world.close()


def pkg_config(*args):
    env = dict(os.environ, PKG_CONFIG_SYSROOT_DIR=DEST,
               PKG_CONFIG_LIBDIR=os.path.join(libdir(), "pkgconfig"))
    r = subprocess.run(["pkg-config", *args], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert DEST in r.stdout, f"pkg-config {args}: {r.stdout}"
    return r.stdout.split()


def build(source, name, compiler, package, extra=()):
    work = os.path.join(DEST, "clients")
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, name + (".c" if compiler == "cc" else ".cc"))
    with open(src, "w") as f:
        f.write(source)
    exe = os.path.join(work, name)
    r = subprocess.run([compiler, *extra, src, "-o", exe, *pkg_config("--cflags", "--libs",
                                                                       package)],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    linked = run(["ldd", exe], env=ENV).stdout
    assert libdir() in linked, f"{name} does not use the installed library:\n{linked}"
    return exe


C_CLIENT = r"""
#include <lumo/bfd.h>
#include <stdio.h>

int main(void) {
    /* Version 1, state Up, Detect Mult 0, Length 24, discriminators 1 and 2. */
    const uint8_t pkt[24] = {0x20, 0xc0, 0, 24, 0, 0, 0, 1, 0, 0, 0, 2};
    uint32_t reason = 0;
    if (lumo_packet_valid(pkt, sizeof pkt, &reason))
        return 1;
    printf("%s\n", lumo_packet_reason_text(reason));
    return 0;
}
"""

CPP_CLIENT = r"""
#include <lumo/client.h>
#include <cstdio>

int main() {
    lumo::client::connection c;
    lumo::client::connect_options opts;
    lumo::lumo_status_record st{};
    if (int err = c.connect(opts); err != 0) {
        std::printf("connect: %d\n", err);
        return 1;
    }
    if (int err = c.status(&st); err != 0) {
        std::printf("status: %d\n", err);
        return 1;
    }
    std::printf("vrf_present %u pid %u\n", st.vrf_present, st.pid);
    return 0;
}
"""


def test_c_client_with_installed_pkg_config():
    exe = build(C_CLIENT, "validate", "cc", "lumo_bfd", ["-std=c11", "-Wall", "-Werror"])
    r = run([exe], env=ENV)
    assert r.stdout.strip() == "Detect Mult 0", r.stdout


def cpp_client_status(ns):
    """A C++ client on the installed liblumo asks the running lumod for its status."""
    exe = build(CPP_CLIENT, "status", "c++", "lumo", ["-std=c++20", "-Wall", "-Werror"])
    r = in_ns(ns, [exe])
    assert r.returncode == 0 and r.stdout.startswith("vrf_present 1"), r.stdout + r.stderr


def test_python_package_finds_the_installed_library():
    env = dict(ENV, PYTHONPATH=installed("/usr/lib/python3/dist-packages"),
               PYTHONDONTWRITEBYTECODE="1")
    env.pop("LUMO_BFD_LIBRARY", None)
    code = ("import struct, lumo_bfd\n"
            "p = struct.pack('!BBBBIIIII', 0x20, 0xc0, 0, 24, 1, 2, 300000, 300000, 0)\n"
            "print(lumo_bfd.__file__)\n"
            "print(lumo_bfd.check_packet(p).text)\n")
    r = subprocess.run(["python3", "-c", code], capture_output=True, text=True, env=env,
                       cwd="/")
    assert r.returncode == 0, r.stderr
    where, text = r.stdout.splitlines()
    assert where.startswith(DEST) and text == "Detect Mult 0", r.stdout


def syscall_group(name, cache={}):
    """The system calls of a systemd syscall group, its nested groups expanded."""
    if name not in cache:
        out = run(["systemd-analyze", "syscall-filter", name]).stdout.splitlines()[1:]
        calls = set()
        for line in out:
            word = line.strip().split(" ")[0]
            if word.startswith("@"):
                calls |= syscall_group(word)
            elif word and not word.startswith("#"):
                calls.add(word)
        cache[name] = calls
    return cache[name]


def unit_filter(unit):
    """(allowed, denied) system calls of a unit's SystemCallFilter= lines, as systemd reads
    them: the first line sets the mode, later lines add to or take from its set in order."""
    allowed, denied = None, set()
    text = open(installed(f"/usr/lib/systemd/system/{unit}.service")).read()
    for value in re.findall(r"^SystemCallFilter=(.*)$", text, re.M):
        deny = value.startswith("~")
        calls = set()
        for item in value.lstrip("~").split():
            calls |= syscall_group(item) if item.startswith("@") else {item}
        if allowed is None and (deny or denied):
            denied = (denied | calls) if deny else (denied - calls)
        elif deny:
            allowed -= calls
        else:
            allowed = calls if allowed is None else allowed | calls
    return allowed, denied


def traced_calls(trace):
    """The system calls named in an strace -f output file."""
    calls = set()
    for line in open(trace):
        m = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
        if m:
            calls.add(m.group(1))
    return calls


def traced_pid(trace, binary):
    """The process that strace started the binary in, from its trace (strace forks children of
    its own to probe the kernel first)."""
    def pid():
        try:
            with open(trace) as f:
                for line in f:
                    m = re.match(r'(\d+)\s+execve\("' + re.escape(binary) + '"', line)
                    if m and not line.rstrip().endswith("= -1"):
                        return int(m.group(1))
        except FileNotFoundError:
            pass
        return None
    found = wait_until(pid, 20.0)
    assert found, f"strace never started {binary}"
    return found


def test_daemons_stay_within_their_syscall_filters():
    """Every system call lumod and lumo-agent make while they start, serve and stop is one
    their unit's SystemCallFilter= lets through (a refused call would fail with EPERM)."""
    if shutil.which("strace") is None or shutil.which("systemd-analyze") is None:
        print("strace or systemd-analyze missing: filters not checked")
        return
    world = World()
    daemons = []  # (strace, pid): a killed strace leaves its tracee running
    try:
        ns = world.add_netns("home", served=False)
        world.add_netns("green")
        traces = {u: os.path.join(world.root, f"{u}.trace") for u in ("lumod", "lumo-agent")}

        def traced(unit, argv):
            proc = subprocess.Popen(["nsenter", f"--net={ns}", "strace", "-f", "-qq", "-o",
                                     traces[unit], *argv], env=ENV, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            daemons.append((proc, None))
            pid = traced_pid(traces[unit], argv[0])
            daemons[-1] = (proc, pid)
            return proc, pid
        lumod, lumod_pid = traced("lumod", [installed("/usr/sbin/lumod"), "--netns-dir",
                                            world.served, "--toggle_BfdShmemStats_enabled"])
        lumoctl = [installed("/usr/bin/lumoctl"), "--netns-dir", world.served]
        assert wait_until(lambda: lumod.poll() is not None or
                          in_ns(ns, [*lumoctl, "status"]).returncode == 0, 30.0)
        assert lumod.poll() is None, lumod.stdout.read()
        status_socket = os.path.join(world.root, "agent.sock")
        config = os.path.join(world.root, "agent.conf")
        with open(config, "w") as f:
            f.write(f"[agent]\nstatus-socket = {status_socket}\nnetns-dir = {world.served}\n"
                    "[peer loop]\nlocal = 127.0.0.1\nremote = 127.0.0.2\nmode = multihop\n")
        agent_bin = installed("/usr/sbin/lumo-agent")
        agent, agent_pid = traced("lumo-agent", [agent_bin, "--config", config])

        def agent_answers():
            assert agent.poll() is None, agent.stdout.read()
            return in_ns(ns, [agent_bin, "status", "--socket", status_socket]).returncode == 0
        assert wait_until(agent_answers, 30.0), "the agent's status socket never answered"
        os.kill(agent_pid, signal.SIGHUP)  # a reload
        assert wait_until(agent_answers, 10.0)
        for proc, pid in ((agent, agent_pid), (lumod, lumod_pid)):
            os.kill(pid, signal.SIGTERM)
            assert proc.wait(30) == 0, proc.stdout.read()
        for unit, trace in traces.items():
            allowed, denied = unit_filter(unit)
            calls = traced_calls(trace)
            assert len(calls) > 20, f"{unit}: only {sorted(calls)} traced"
            refused = sorted(c for c in calls if c not in allowed or c in denied)
            assert not refused, f"{unit}.service would refuse {refused}"
            print(f"{unit}: {len(calls)} system calls, all allowed")
    finally:
        for proc, pid in daemons:
            if pid is not None and proc.poll() is None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        world.close()


def test_units_pass_the_security_review():
    if shutil.which("systemd-analyze") is None:
        print("systemd-analyze missing: exposure not measured")
        return
    exposure = {}
    for unit in ("lumod", "lumo-agent"):
        r = run(["systemd-analyze", "security", "--offline=yes",
                 installed(f"/usr/lib/systemd/system/{unit}.service")], check=False)
        m = re.search(r"Overall exposure level for \S+: ([0-9.]+)", r.stdout)
        assert m, r.stdout + r.stderr
        exposure[unit] = float(m.group(1))
    print("exposure:", exposure)
    assert exposure["lumo-agent"] < 5.0, exposure
    assert exposure["lumod"] < 5.0, exposure


if __name__ == "__main__":
    try:
        setup()
        main([test_layout_and_no_build_tree_paths, test_library_exports_only_prefixed_symbols,
              test_second_install_keeps_the_operators_configuration,
              test_another_prefix_is_named_in_the_installed_files,
              test_c_client_with_installed_pkg_config,
              test_python_package_finds_the_installed_library,
              test_installed_daemons_run_and_notify,
              test_daemons_stay_within_their_syscall_filters,
              test_units_pass_the_security_review])
    finally:
        shutil.rmtree(DEST, ignore_errors=True)
