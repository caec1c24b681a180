"""Machinery of the transmit live tests: two namespaces joined by a veth pair, a capture of
every frame that reaches the peer's end (AF_PACKET, kernel receive timestamps, written as a
pcap), and tshark as the independent dissector of the BFD packets in it.

    home (lumod)  va 10.77.0.1/24 fd77::1/64  <== veth ==>  vb 10.77.0.2/24 fd77::2/64  peer

The peer namespace is not served by lumod: nothing there answers or receives BFD, so the
transmit path becomes ready only when a test says so.
"""

import json
import os
import shutil
import subprocess
import sys
import time

import lumo_live as L

HOME_V4, PEER_V4 = "10.77.0.1", "10.77.0.2"
HOME_V6, PEER_V6 = "fd77::1", "fd77::2"

CAPTURE_CODE = r"""
import socket, struct, sys, time
ifname, out_path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
SO_TIMESTAMPNS = 35
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0003))
s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
s.bind((ifname, 0))
s.settimeout(0.05)
with open(out_path + ".part", "wb") as f:
    # pcap with nanosecond timestamps, Ethernet
    f.write(struct.pack("=IHHiIII", 0xa1b23c4d, 2, 4, 0, 0, 65535, 1))
    f.flush()
    print("ready", flush=True)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data, anc, _, addr = s.recvmsg(65535, 64)
        except socket.timeout:
            continue
        if addr[2] == socket.PACKET_OUTGOING:
            continue
        sec, nsec = 0, 0
        for level, kind, value in anc:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("=qq", value[:16])
        f.write(struct.pack("=IIII", sec, nsec, len(data), len(data)) + data)
import os
os.rename(out_path + ".part", out_path)
"""


class Link:
    """home and peer namespaces (unserved: lumod runs in home), joined by va/vb."""

    def __init__(self, world, tag="tx"):
        self.world = world
        self.home = world.add_netns(f"{tag}-home", served=False)
        self.peer = world.add_netns(f"{tag}-peer", served=False)
        self.ip(self.home, "link", "add", "va", "type", "veth", "peer", "name", "vb")
        self.ip(self.home, "link", "set", "vb", "netns", self.peer)
        for ns, dev, v4, v6 in ((self.home, "va", HOME_V4, HOME_V6),
                                (self.peer, "vb", PEER_V4, PEER_V6)):
            self.ip(ns, "addr", "add", f"{v4}/24", "dev", dev)
            self.ip(ns, "-6", "addr", "add", f"{v6}/64", "dev", dev, "nodad")
            self.ip(ns, "link", "set", dev, "up")
        shown = L.run(["nsenter", f"--net={self.home}", "ip", "-j", "link", "show", "va"])
        self.va_index = json.loads(shown.stdout)[0]["ifindex"]

    @staticmethod
    def ip(ns, *args):
        L.run(["nsenter", f"--net={ns}", "ip", *args])

    def start_lumod(self, *args):
        return self.world.start_lumod(self.home, *args)

    def lumoctl(self, *args, key=None):
        """lumoctl in home; `key` (bytes) goes to its standard input."""
        argv = ["nsenter", f"--net={self.home}", L.LUMOCTL, "--netns-dir", self.world.served,
                *args]
        r = subprocess.run(argv, input=key, capture_output=True, timeout=30)
        r.stdout = r.stdout.decode(errors="replace")
        r.stderr = r.stderr.decode(errors="replace")
        return r

    def tx_set(self, disc, *args, v6=False, key=None):
        src, dst = (HOME_V6, PEER_V6) if v6 else (HOME_V4, PEER_V4)
        extra = ["--key-file", "-"] if key is not None else []
        r = self.lumoctl("tx", "set", "--disc", str(disc), "--src", src, "--dst", dst, *args,
                         *extra, key=key)
        assert r.returncode == 0, (r.stdout, r.stderr)
        return r

    def capture(self, seconds):
        return Capture(self, seconds)


class Capture:
    """Frames arriving at vb for `seconds`; wait() returns the pcap's path."""

    def __init__(self, link, seconds):
        self.path = os.path.join(link.world.root, f"capture-{time.monotonic_ns()}.pcap")
        self.seconds = seconds
        self.proc = subprocess.Popen(
            ["nsenter", f"--net={link.peer}", sys.executable, "-c", CAPTURE_CODE, "vb",
             self.path, str(seconds)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.strip() == "ready", self.proc.stderr.read()

    def wait(self):
        _, err = self.proc.communicate(timeout=self.seconds + 30)
        assert self.proc.returncode == 0, err
        return self.path


# Fields read from every BFD packet, in this order.
FIELDS = ["frame.number", "frame.time_epoch", "ip.version", "ipv6.src", "ip.src", "udp.srcport", "udp.dstport",
          "udp.checksum.status", "ip.ttl", "ipv6.hlim", "bfd.version", "bfd.diag", "bfd.sta",
          "bfd.flags.p", "bfd.flags.f", "bfd.flags.a", "bfd.detect_time_multiplier",
          "bfd.message_length", "bfd.my_discriminator", "bfd.your_discriminator",
          "bfd.desired_min_tx_interval", "bfd.required_min_rx_interval", "bfd.auth.type",
          "bfd.auth.len", "bfd.auth.key", "bfd.auth.seq_num", "udp.payload"]


def dissect(pcap):
    """Every BFD packet of the capture as a dict of FIELDS, decoded by tshark."""
    if shutil.which("tshark") is None:
        raise AssertionError("tshark is missing (scripts/setup installs it)")
    argv = ["tshark", "-n", "-r", pcap, "-o", "udp.check_checksum:TRUE", "-Y", "bfd",
            "-T", "fields", "-E", "separator=|", "-E", "occurrence=f"]
    for f in FIELDS:
        argv += ["-e", f]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    out = []
    for line in r.stdout.splitlines():
        values = line.split("|")
        assert len(values) == len(FIELDS), line
        out.append(dict(zip(FIELDS, values)))
    return out


def num(value):
    """A tshark number (decimal or 0x-hex); None for an absent field."""
    if value == "":
        return None
    return int(value, 0)


def by_disc(packets):
    """Packets grouped by My Discriminator, in arrival order."""
    out = {}
    for p in packets:
        out.setdefault(num(p["bfd.my_discriminator"]), []).append(p)
    return out
