"""The receive engine against a peer that has nothing to do with lumo: a scapy BFD sender (and
sniffer) in a namespace of its own, linked by veth to the namespace lumod runs in. Sessions are
installed with `lumoctl rx set`, notifications read with `lumoctl watch --json`.

- the first packet of a session goes up whole (frame, offsets, interface); repeats do not; a
  change of State goes up once;
- when the peer stops, the failure message arrives on group 2 within the detection time (plus
  two jiffies and scheduling slack) and the next transmission of the latched packet carries the
  diagnostic;
- keyed MD5 and meticulous keyed SHA1 peers are accepted, a wrong key is refused and counted;
- garbage datagrams are counted as invalid and lumod goes on serving;
- frames the kernel drops while lumod cannot read its receive ring are reported in its log, and
  every frame the ring kept reaches the session (the ring's own statistics, logged when lumod
  stops, against the session's count).
"""

import json
import os
import queue
import re
import signal
import struct
import subprocess
import sys
import threading
import time

import lumo_live as L
import stats_live as S

DUT_V4, PEER_V4 = "10.99.0.1", "10.99.0.2"
DUT_V6, PEER_V6 = "fd00:99::1", "fd00:99::2"
PEER_DISC = 0x55
HZ = 1000
SLACK_S = 0.15  # scheduling slack on a shared machine, on top of the promised bounds


def scapy_python():
    """A Python that has scapy: this one, or the system's."""
    for exe in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(exe) and subprocess.run([exe, "-c", "import scapy.contrib.bfd"],
                                                  capture_output=True).returncode == 0:
            return exe
    return None


class Peer:
    """bfd_peer.py in the peer namespace."""

    def __init__(self, ns_path, python, prefix=()):
        self.proc = subprocess.Popen(
            ["nsenter", f"--net={ns_path}", *prefix, python, os.path.join(L.HERE, "bfd_peer.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def cmd(self, **kw):
        self.proc.stdin.write(json.dumps(kw) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, "the peer ended"
        return json.loads(line)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.cmd(op="quit")
            except (AssertionError, BrokenPipeError):
                pass
            self.proc.kill()
        self.proc.wait()


class Watch:
    """`lumoctl watch --json` in a namespace; each line with the time it arrived."""

    def __init__(self, world, ns_path):
        argv = ["nsenter", f"--net={ns_path}", L.LUMOCTL, "--netns-dir", world.served, "watch",
                "--json"]
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self.read, daemon=True).start()
        time.sleep(0.3)  # joined before the test goes on

    def read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), json.loads(line)))

    def next(self, timeout_s):
        try:
            return self.lines.get(timeout=timeout_s)
        except queue.Empty:
            return None, None

    def collect(self, duration_s):
        out, deadline = [], time.monotonic() + duration_s
        while (left := deadline - time.monotonic()) > 0:
            _, item = self.next(left)
            if item is not None:
                out.append(item)
        return out

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Setup:
    """lumod in namespace `dut`, the peer in `peer`, a veth pair between them."""

    def __init__(self, *lumod_args):
        self.python = scapy_python()
        if self.python is None:
            print("skipped: no Python with scapy")
            sys.exit(L.SKIP)
        self.w = L.World()
        self.peer = self.watch = None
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
            link = L.run(["nsenter", f"--net={self.dut_ns}", "ip", "-j", "link", "show", "vd"])
            self.ifindex = json.loads(link.stdout)[0]["ifindex"]
            self.lumod = self.w.start_lumod(self.dut_ns, "--hz", str(HZ), *lumod_args)
            self.peer = Peer(self.peer_ns, self.python)
            self.watch = Watch(self.w, self.dut_ns)
        except BaseException:
            self.close()
            raise

    @staticmethod
    def ip(ns, *args):
        L.run(["nsenter", f"--net={ns}", "ip", *args])

    def lumoctl(self, *args, key=None, status=0):
        argv = ["nsenter", f"--net={self.dut_ns}", L.LUMOCTL, "--netns-dir", self.w.served, *args]
        r = subprocess.run(argv, input=key, capture_output=True, text=True, timeout=30)
        assert r.returncode == status, f"lumoctl {' '.join(args)}: {r.stderr}"
        assert key is None or key not in r.stdout + r.stderr, "the key was printed"
        return r.stdout

    def rx_set(self, disc, *extra, key=None, interval_us=100000, mult=3):
        self.lumoctl("rx", "set", "--disc", str(disc), "--interval-us", str(interval_us),
                     "--detect-mult", str(mult), *extra, key=key)

    def log(self):
        return self.w.log_of(self.lumod)

    def close(self):
        for part in (self.watch, self.peer):
            if part is not None:
                part.close()
        self.w.close()


MSG_GET_STATS, GET_STATS_MODULE = 25, 4


def rx_invalid(ns_path):
    """rx_invalid of the namespace's module record (LUMO_MSG_MODULE_STATS)."""
    with L.Client(ns_path) as c:
        seq = c.next_seq()
        c.send(L.message(MSG_GET_STATS, L.NLM_F_REQUEST | L.NLM_F_DUMP, seq, c.port,
                         struct.pack("=II", 0, GET_STATS_MODULE)))
        msgs = c.answers(seq, lambda m: m[1] == L.NLMSG_DONE)
    record = [m[5] for m in msgs if m[1] == L.MSG_MODULE_STATS][0]
    return struct.unpack_from("=q", record, 8)[0]


def packet(your, **kw):
    return dict(dst=DUT_V4, my=PEER_DISC, your=your, **kw)


def changes_for(items, disc):
    return [i for i in items if i["type"] == "packet_change" and i["discriminator"] == disc]


def test_first_packet_goes_up_whole_and_repeats_are_absorbed():
    s = Setup()
    try:
        s.rx_set(0x100, "--no-timer")
        sent = s.peer.cmd(op="send", packet=packet(0x100), count=5, interval_ms=20)
        got = changes_for(s.watch.collect(0.5), 0x100)
        assert len(got) == 1, got
        c = got[0]
        ip = bytes.fromhex(sent["bytes"])
        frame = bytes.fromhex(c["frame"])
        assert c["ifindex"] == s.ifindex, (c, s.ifindex)
        assert c["member_ifindex"] == 0
        assert (c["l3_offset"], c["bfd_offset"]) == (14, 14 + 20 + 8), c
        assert c["packet_len"] == 14 + len(ip) == len(frame), c
        assert frame[14:] == ip, (frame.hex(), ip.hex())
        assert frame[12:14] == b"\x08\x00"
        assert c["bfd"]["my_discriminator"] == PEER_DISC and c["bfd"]["state"] == "Up"

        # A change of State goes up once, then is absorbed again.
        s.peer.cmd(op="send", packet=packet(0x100, state=1), count=3, interval_ms=20)
        got = changes_for(s.watch.collect(0.5), 0x100)
        assert [g["bfd"]["state"] for g in got] == ["Down"], got

        # IPv6 and the multihop port reach the session too; Poll goes up every time.
        s.peer.cmd(op="send", packet=dict(packet(0x100, dport=4784), dst=DUT_V6), count=2,
                   interval_ms=20)
        s.peer.cmd(op="send", packet=packet(0x100, flags="P"), count=2, interval_ms=20)
        got = changes_for(s.watch.collect(0.5), 0x100)
        assert len(got) == 3, got
        assert got[0]["l3_offset"] == 14 and got[0]["bfd_offset"] == 14 + 40 + 8, got[0]
        assert [g["bfd"]["poll"] for g in got] == [False, True, True], got
    finally:
        s.close()


TX_FIXED = struct.Struct("=IIHHIIIIBB2x36sI")


def csum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def tx_packet_payload(disc, your, period_us, latch_state, latch_period_us):
    """LUMO_MSG_TX_SET_PACKET (docs/protocol.md): IPv4 DUT -> PEER, UDP to 3784, a BFD packet."""
    bfd = struct.pack("!BBBBIIIII", 0x20, 3 << 6, 3, 24, disc, your, period_us, period_us, 0)
    src, dst = bytes(map(int, DUT_V4.split("."))), bytes(map(int, PEER_V4.split(".")))
    udp = struct.pack("!HHHH", 49152, 3784, 8 + len(bfd), 0) + bfd
    pseudo = src + dst + struct.pack("!BBH", 0, 17, len(udp))
    udp = udp[:6] + struct.pack("!H", csum(pseudo + udp) or 0xFFFF) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 255, 17, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", csum(ip)) + ip[12:]
    data = ip + udp
    fixed = TX_FIXED.pack(disc, 0, 0, 0, period_us, 0, 20 + 8, latch_period_us, latch_state, 0,
                          bytes(36), len(data))
    return fixed + data


def test_peer_that_stops_fails_the_session_in_time_and_the_diagnostic_goes_out():
    s = Setup()
    try:
        with L.Client(s.dut_ns) as c:
            assert c.request(L.MSG_TX_SET_PACKET,
                             tx_packet_payload(0x100, PEER_DISC, 100000, 1, 1000000)) == 0
        s.peer.cmd(op="sniff_start", iface="vp")
        s.peer.cmd(op="stream", packet=packet(0x100), interval_ms=100)
        time.sleep(0.3)
        # Armed while the peer sends: detection restarts with every packet.
        s.rx_set(0x100, "--diag", "1", "--latch", str(0x100), "--cookie", "77")
        time.sleep(2.0)
        assert not [i for i in s.watch.collect(0.1) if i["type"] == "session_failure"]
        stopped = s.peer.cmd(op="stop")
        detect_s = 3 * 0.1
        failure, at = None, None
        deadline = time.monotonic() + detect_s + 2.0
        while failure is None and time.monotonic() < deadline:
            t, item = s.watch.next(deadline - time.monotonic())
            if item is not None and item["type"] == "session_failure":
                failure, at = item, t
        assert failure is not None, s.log()
        assert re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$", failure.pop("time_utc"))
        assert failure == {"type": "session_failure", "discriminator": 0x100, "diag": 1,
                           "diag_name": "control detection time expired", "cookie": 77}, failure
        late = at - stopped["last"]
        assert late >= detect_s - 0.01, late
        assert late <= detect_s + 2.0 / HZ + SLACK_S, late

        # The latched packet goes out at the next transmission, which may fall within 10 ms of
        # the failure; the one after it follows one latched period (1 s) later.
        time.sleep(1.3)
        sniffed = [p for p in s.peer.cmd(op="sniff_stop")["packets"] if p["my"] == 0x100]
        before = [p for p in sniffed if p["t"] < at - 0.05]
        after = [p for p in sniffed if p["t"] > at + 0.01]
        assert before and all(p["diag"] == 0 and p["state"] == 3 for p in before), sniffed
        assert after, sniffed
        assert all(p["diag"] == 1 and p["state"] == 1 and p["your"] == 0 for p in after), after
    finally:
        s.close()


MD5_KEY, SHA1_KEY = "md5-secret", "sha1-secret-twenty!!"


def auth(type_, key, key_id, seq=1):
    return {"type": type_, "key": key.encode().hex(), "key_id": key_id, "seq": seq}


def test_authenticated_peers_are_accepted_and_a_wrong_key_refused():
    s = Setup()
    try:
        s.lumoctl("debug", "2")
        s.rx_set(0x201, "--no-timer", "--auth", "md5", "--key-id", "3", "--key-file", "-",
                 key=MD5_KEY)
        s.rx_set(0x202, "--no-timer", "--auth", "meticulous-sha1", "--key-id", "4",
                 "--key-file", "-", key=SHA1_KEY + "\n")
        s.peer.cmd(op="send", packet=packet(0x201, auth=auth(2, MD5_KEY, 3, 1000)), count=3,
                   interval_ms=20)
        s.peer.cmd(op="send", packet=packet(0x202, auth=auth(5, SHA1_KEY, 4, 10)), count=3,
                   interval_ms=20)
        got = s.watch.collect(0.5)
        assert len(changes_for(got, 0x201)) == 1, got
        assert len(changes_for(got, 0x202)) == 1, got

        s.peer.cmd(op="send", packet=packet(0x201, state=1, auth=auth(2, "wrong", 3, 2000)),
                   count=2, interval_ms=20)
        s.peer.cmd(op="send", packet=packet(0x202, state=1, auth=auth(5, MD5_KEY, 4, 20)),
                   count=1)
        assert not [i for i in s.watch.collect(0.5) if i["type"] == "packet_change"]
        md5, sha1 = S.session_counters(s.dut_ns, 0x201), S.session_counters(s.dut_ns, 0x202)
        assert (md5["auth_failures"], md5["passed_up"], md5["packets"]) == (2, 1, 3), md5
        assert (sha1["auth_failures"], sha1["passed_up"], sha1["packets"]) == (1, 1, 3), sha1
        log = s.log()
        assert log.count("lumo Rx (513): Packet failed auth check") == 2, log
        assert log.count("lumo Rx (514): Packet failed auth check") == 1, log
        for key in (MD5_KEY, SHA1_KEY):
            assert key not in log
    finally:
        s.close()


def test_garbage_is_counted_as_invalid_and_lumod_keeps_serving():
    s = Setup()
    try:
        s.lumoctl("debug", "2")
        s.rx_set(0x300, "--no-timer")
        garbage = ["", "20c003", "ff" * 200, "40c00318" + "00" * 20, "01" * 24]
        for g in garbage:
            s.peer.cmd(op="send", packet=dict(dst=DUT_V4, payload=g))
        s.peer.cmd(op="send", packet=dict(dst=DUT_V4, payload="ff" * 64, dport=6784))
        assert L.wait_until(
            lambda: s.log().count("lumo Rx: Packet failed RFC validation") == len(garbage) + 1,
            5.0), s.log()
        assert rx_invalid(s.dut_ns) == len(garbage) + 1
        log = s.log()
        assert "Packet failed RFC validation due to 7" in log
        assert "Packet failed RFC validation due to 14" in log
        assert s.lumod.poll() is None
        s.peer.cmd(op="send", packet=packet(0x300), count=1)
        got = changes_for(s.watch.collect(0.5), 0x300)
        assert len(got) == 1, got

        # Deleted, the session no longer absorbs: every packet goes up without it.
        assert "session 768 deleted" in s.lumoctl("rx", "del", "--disc", str(0x300))
        s.lumoctl("rx", "del", "--disc", str(0x300), status=1)
        s.peer.cmd(op="send", packet=packet(0x300), count=2, interval_ms=20)
        assert len(changes_for(s.watch.collect(0.5), 0x300)) == 2
    finally:
        s.close()


# A namespace's receive ring, by the namespace's number in lumod's log.
DROP_REPORT = re.compile(r"receive ring of namespace (\d+) dropped (\d+) "
                         r"frames: the receive thread fell behind")
# What reached a ring in its life, logged when it closes (lumod stops) if anything did.
RING_TOTALS = re.compile(r"receive ring of namespace (\d+) closed: (\d+) "
                         r"frames reached it, (\d+) of them dropped")
BURST = 8000


def burst(ns_path, ip_bytes_hex, count):
    """Sends the IP packet `count` times as fast as a raw socket goes, so that the ring's blocks
    fill up by size rather than by their retire timeout."""
    code = ("import json, socket\n"
            f"b = bytes.fromhex('{ip_bytes_hex}')\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)\n"
            f"for _ in range({count}):\n"
            f"    s.sendto(b, ('{DUT_V4}', 0))\n"
            "print(json.dumps(0))\n")
    L.run_python_in(ns_path, code)


# Frames of a burst that a 512 KiB ring holds at most: 8 blocks of 64 KiB, some 160 bytes a
# frame when the burst fills them by size (frames that come slowly take a block per ms each).
DEFAULT_RING_FRAMES = 8 * 65536 // 160


def test_frames_dropped_by_a_full_receive_ring_are_reported():
    # The default ring (512 KiB) cannot hold the burst; one of 4 MiB holds eight times as much.
    # On a busy host the kernel may drop some of the burst before the ring, and a slow burst
    # takes a block per millisecond: what is checked is what lumod did with the frames that
    # reached its ring, by the ring's own statistics.
    for ring_args in ((), ("--rx-ring-kib", "4096"), ("--rx-rings", "3")):
        s = Setup(*ring_args)
        try:
            s.rx_set(0x300, "--no-timer")
            ip_hex = s.peer.cmd(op="send", packet=packet(0x300), count=1)["bytes"]
            # Stopped, lumod reads nothing: what the ring cannot hold, the kernel drops.
            os.kill(s.lumod.pid, signal.SIGSTOP)
            try:
                burst(s.peer_ns, ip_hex, BURST)
            finally:
                os.kill(s.lumod.pid, signal.SIGCONT)
            # The count is read at most once a second, when the ring is next read.
            time.sleep(1.1)
            s.peer.cmd(op="send", packet=packet(0x300), count=1)

            def counted():
                return S.session_counters(s.dut_ns, 0x300)["packets"]
            # Settled: the last packet, after the burst, has been counted.
            last = -1
            while (now := counted()) != last:
                last = now
                time.sleep(0.3)
            reports = [tuple(map(int, m.groups())) for m in DROP_REPORT.finditer(s.log())]
            assert s.w.stop(s.lumod) == 0
            totals = [tuple(map(int, m.groups())) for m in RING_TOTALS.finditer(s.log())]
            # Only the DUT's namespace received: the burst and the two packets (in one ring, or
            # spread over a fanout group's by the CPUs they arrived on).
            assert totals and len({ns for ns, _, _ in totals}) == 1, s.log()
            assert len(totals) <= (3 if "--rx-rings" in ring_args else 1), s.log()
            dut_ns = totals[0][0]
            frames, lost = sum(t[1] for t in totals), sum(t[2] for t in totals)
            print(f"ring {ring_args or 'default'}: {frames} of {BURST + 2} frames reached it, "
                  f"{lost} dropped there, {last} counted by the session")
            # Every frame the ring kept went to the session, and only those; every drop was
            # reported while lumod ran.
            assert last == frames - lost, (last, frames, lost)
            assert all(ns == dut_ns for ns, _ in reports), reports
            assert sum(dropped for _, dropped in reports) == lost, (reports, lost)
            if not ring_args and frames > DEFAULT_RING_FRAMES:
                assert lost > 0, frames
        finally:
            s.close()


if __name__ == "__main__":
    L.main([
        test_first_packet_goes_up_whole_and_repeats_are_absorbed,
        test_peer_that_stops_fails_the_session_in_time_and_the_diagnostic_goes_out,
        test_authenticated_peers_are_accepted_and_a_wrong_key_refused,
        test_garbage_is_counted_as_invalid_and_lumod_keeps_serving,
        test_frames_dropped_by_a_full_receive_ring_are_reported,
    ])
