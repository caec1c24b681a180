"""lumo-agent's link-level transmission for single-hop peers, against FRR's bfdd: lumod and the
agent in namespace `dut`, bfdd in namespace `peer`, one veth pair; an IPv4 peer with its
interface configured, an IPv6 peer without (the route lookup gives the device).

- once Up, each peer transmits link-level from the device's address to the peer's, and lumod
  sends those frames past the kernel's neighbour code: a neighbour entry made stale stays
  stale (an IP-level packet would start its confirmation); on the wire the frames are the
  bytes the kernel builds for the IP-level packet;
- `ip neigh replace PEER lladdr OTHER`: the packet is re-installed with OTHER (the peer's side
  sees frames to OTHER); restoring the entry brings the session back;
- `ip neigh del` / `ip neigh flush`: IP-level at once, and link-level again once the kernel
  has resolved the neighbour anew, without a flap;
- `link-level-tx = off` (a reload): IP-level, and the session stays Up.
"""

import json
import os
import shutil
import struct
import subprocess
import sys
import time

import lumo_live as L

TSHARK = shutil.which("tshark")

DUT_V4, PEER_V4 = "10.96.0.1", "10.96.0.2"
DUT_V6, PEER_V6 = "fd00:96::1", "fd00:96::2"
OTHER_MAC = "02:00:00:00:00:99"
INTERVAL_MS = 300
UP_TIMEOUT_S = 30.0


class Setup:
    def __init__(self):
        if not (L.frr_installed() and TSHARK):
            print("skipped: FRR (bfdd, vtysh) or tshark is not installed")
            sys.exit(L.SKIP)
        self.w = L.World()
        self.agent = None
        try:
            self.dut = self.w.add_netns("dut", served=False)
            self.peer = self.w.add_netns("peer", served=False)
            self.ip(self.dut, "link", "add", "vd", "type", "veth", "peer", "name", "vp")
            self.ip(self.dut, "link", "set", "vp", "netns", self.peer)
            for ns, dev, v4, v6 in ((self.dut, "vd", DUT_V4, DUT_V6),
                                    (self.peer, "vp", PEER_V4, PEER_V6)):
                self.ip(ns, "addr", "add", f"{v4}/24", "dev", dev)
                self.ip(ns, "-6", "addr", "add", f"{v6}/64", "dev", dev, "nodad")
                self.ip(ns, "link", "set", dev, "up")
            self.dut_mac = self.mac_of(self.dut, "vd")
            self.peer_mac = self.mac_of(self.peer, "vp")
            # The peer never probes for the dut: the dut's answers would use (and confirm) its
            # own entry of the peer, which the tests watch.
            for addr in (DUT_V4, DUT_V6):
                self.ip(self.peer, "neigh", "replace", addr, "lladdr", self.dut_mac, "nud",
                        "permanent", "dev", "vp")
            self.vd_index = json.loads(self.ip(self.dut, "-j", "link", "show", "vd"))[0]["ifindex"]
            self.lumod = self.w.start_lumod(self.dut)
            self.start_bfdd()
            self.config = os.path.join(self.w.root, "lumo-agent.conf")
            self.status_socket = os.path.join(self.w.root, "agent", "status.sock")
            self.write_config("auto")
            self.agent = self.w.start_agent(self.dut, self.config, self.status_socket)
        except BaseException:
            self.close()
            raise

    def write_config(self, link_level_tx):
        with open(self.config, "w") as f:
            f.write(f"[agent]\nstatus-socket = {self.status_socket}\n"
                    f"link-level-tx = {link_level_tx}\n\n"
                    f"[peer frr]\nlocal = {DUT_V4}\nremote = {PEER_V4}\ninterface = vd\n"
                    f"desired-min-tx-ms = {INTERVAL_MS}\nrequired-min-rx-ms = {INTERVAL_MS}\n\n"
                    f"[peer frr-v6]\nlocal = {DUT_V6}\nremote = {PEER_V6}\n"
                    f"desired-min-tx-ms = {INTERVAL_MS}\nrequired-min-rx-ms = {INTERVAL_MS}\n")

    @staticmethod
    def ip(ns, *args):
        return L.run(["nsenter", f"--net={ns}", "ip", *args]).stdout

    def mac_of(self, ns, dev):
        return json.loads(self.ip(ns, "-j", "link", "show", dev))[0]["address"]

    def neigh(self, addr):
        """The dut's neighbour entry of addr on vd: (lladdr, states), or None."""
        entries = json.loads(self.ip(self.dut, "-j", "neigh", "show", addr, "dev", "vd"))
        return (entries[0].get("lladdr"), entries[0].get("state", [])) if entries else None

    def start_bfdd(self):
        d = os.path.join(self.w.root, "frr")
        os.makedirs(d, exist_ok=True)
        conf = os.path.join(d, "bfdd.conf")
        with open(conf, "w") as f:
            f.write("bfd\n")
            for dut, local in ((DUT_V4, PEER_V4), (DUT_V6, PEER_V6)):
                f.write(f" peer {dut} local-address {local}\n"
                        f"  receive-interval {INTERVAL_MS}\n"
                        f"  transmit-interval {INTERVAL_MS}\n !\n")
            f.write("!\n")
        self.frr_dir = d
        self.bfdd = L.spawn_bfdd(self.w, self.peer, d, conf)

    def frr_up(self, addr):
        """Whether bfdd's session with the dut's address is up."""
        peers = json.loads(L.bfdd_vtysh(self.frr_dir, "show bfd peers json"))
        return any(p["peer"] == addr and p["status"] == "up" for p in peers)

    def peer_status(self, name):
        r = L.run([L.AGENT, "status", "--json", name, "--socket", self.status_socket],
                  check=False, timeout=15)
        assert r.returncode == 0, f"lumo-agent status: {r.stdout} {r.stderr}"
        return json.loads(r.stdout)

    def up(self, name, dut):
        return self.peer_status(name)["state"] == "Up" and self.frr_up(dut)

    def link_level_to(self, name, mac):
        p = self.peer_status(name)
        return p["state"] == "Up" and p["tx_link_level"] and p["tx_dst_mac"] == mac

    def reload(self, link_level_tx):
        self.write_config(link_level_tx)
        r = L.run([L.AGENT, "reload", "--socket", self.status_socket], check=False, timeout=15)
        assert r.returncode == 0, r

    def agent_log(self):
        return self.w.log_of(self.agent)

    def capture(self, count, bpf):
        """tshark on the peer's end of the link, started: returns (proc, pcap path) once it
        captures."""
        path = os.path.join(self.w.root, f"cap-{time.monotonic_ns()}.pcap")
        errors = open(path + ".err", "w+")
        proc = subprocess.Popen(["nsenter", f"--net={self.peer}", TSHARK, "-i", "vp", "-n",
                                 "-f", bpf, "-c", str(count), "-a", "duration:20", "-w", path],
                                stdout=subprocess.DEVNULL, stderr=errors)
        self.w.procs.append(proc)
        proc.log = errors
        assert L.wait_until(lambda: "Capturing on" in self.w.log_of(proc) or
                            proc.poll() is not None, 20.0), self.w.log_of(proc)
        return proc, path

    def frames(self, cap):
        proc, path = cap
        proc.wait(30)
        return pcap_frames(path)

    def close(self):
        self.w.close()


def pcap_frames(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] == b"\x0a\x0d\x0d\x0a":
        return pcapng_frames(data)
    out, pos = [], 24
    while pos + 16 <= len(data):
        incl = struct.unpack_from("<I", data, pos + 8)[0]
        out.append(data[pos + 16:pos + 16 + incl])
        pos += 16 + incl
    return out


def pcapng_frames(data):
    out, pos = [], 0
    while pos + 12 <= len(data):
        btype, blen = struct.unpack_from("<II", data, pos)
        if btype == 6:  # enhanced packet block
            caplen = struct.unpack_from("<I", data, pos + 20)[0]
            out.append(data[pos + 28:pos + 28 + caplen])
        pos += blen
    return out


def mac_bytes(mac):
    return bytes(int(x, 16) for x in mac.split(":"))


S = None
PEERS = (("frr", PEER_V4, DUT_V4, "-4"), ("frr-v6", PEER_V6, DUT_V6, "-6"))


def test_up_sessions_transmit_link_level_past_the_neighbour_code():
    for name, addr, dut, _ in PEERS:
        assert L.wait_until(lambda: S.up(name, dut), UP_TIMEOUT_S), \
            f"{S.peer_status(name)}\n{S.agent_log()}"
        assert L.wait_until(lambda: S.link_level_to(name, S.peer_mac), 10.0), S.peer_status(name)
        p = S.peer_status(name)
        assert p["tx_src_mac"] == S.dut_mac and p["tx_ifindex"] == S.vd_index, p
    # lumod sends the frames itself: a stale entry is not touched by them, where the kernel's
    # own sending would move it on to DELAY at the next packet.
    for _, addr, _, family in PEERS:
        S.ip(S.dut, family, "neigh", "change", addr, "lladdr", S.peer_mac, "nud", "stale",
             "dev", "vd")
    time.sleep(10 * INTERVAL_MS / 1000)
    for name, addr, dut, _ in PEERS:
        assert S.neigh(addr) == (S.peer_mac, ["STALE"]), (name, S.neigh(addr))
        assert S.link_level_to(name, S.peer_mac), S.peer_status(name)
        assert S.frr_up(dut) and S.peer_status(name)["flaps"] == 0, S.peer_status(name)


def test_replaced_neighbour_reinstalls_with_its_address_and_restoring_brings_it_back():
    cap = S.capture(2, f"udp dst port 3784 and ether dst {OTHER_MAC} and dst host {PEER_V4}")
    S.ip(S.dut, "neigh", "replace", PEER_V4, "lladdr", OTHER_MAC, "dev", "vd")
    frames = S.frames(cap)
    assert len(frames) == 2, frames
    assert all(f[:6] == mac_bytes(OTHER_MAC) and f[6:12] == mac_bytes(S.dut_mac) for f in frames)
    # bfdd no longer hears the session and takes it down; the agent follows (IP-level, to the
    # same wrong address) until the entry is right again.
    assert L.wait_until(lambda: not S.frr_up(DUT_V4), 10.0)
    assert L.wait_until(lambda: not S.peer_status("frr")["tx_link_level"], 10.0), \
        S.peer_status("frr")
    S.ip(S.dut, "neigh", "replace", PEER_V4, "lladdr", S.peer_mac, "dev", "vd")
    assert L.wait_until(lambda: S.up("frr", DUT_V4), UP_TIMEOUT_S), S.peer_status("frr")
    assert L.wait_until(lambda: S.link_level_to("frr", S.peer_mac), 10.0), S.peer_status("frr")
    assert "peer frr: transmitting link-level, " + S.dut_mac + " -> " + OTHER_MAC in \
        S.agent_log()


def test_deleted_neighbour_goes_ip_level_until_the_kernel_resolves_it_again():
    flaps = {name: S.peer_status(name)["flaps"] for name, _, _, _ in PEERS}
    before = S.agent_log().count("transmitting IP-level")
    S.ip(S.dut, "neigh", "del", PEER_V4, "dev", "vd")
    S.ip(S.dut, "-6", "neigh", "flush", "dev", "vd")
    # Each packet goes IP-level, the kernel sends it and resolves the neighbour on the way,
    # and the agent goes back to link-level with what the kernel learnt.
    assert L.wait_until(lambda: S.agent_log().count("transmitting IP-level") >= before + 2,
                        10.0), S.agent_log()
    for name, addr, dut, _ in PEERS:
        assert L.wait_until(lambda: S.link_level_to(name, S.peer_mac), 15.0), S.peer_status(name)
        assert S.neigh(addr) is not None and S.neigh(addr)[0] == S.peer_mac, S.neigh(addr)
        assert S.peer_status(name)["flaps"] == flaps[name] and S.frr_up(dut), \
            S.peer_status(name)


def test_frames_carry_the_bytes_of_the_ip_level_packet_and_off_sends_ip_level():
    # While Up and unchanged, the packet is the same at every transmission: a link-level frame
    # and an IP-level one (the kernel's header, the kernel's resolution) must be equal.
    link_level = {}
    for _, addr, dut, _ in PEERS:
        link_level[addr] = S.frames(S.capture(1, f"udp dst port 3784 and src host {dut}"))
    S.reload("off")
    for name, addr, _, _ in PEERS:
        assert L.wait_until(lambda: not S.peer_status(name)["tx_link_level"], 10.0), \
            S.peer_status(name)
    time.sleep(2 * INTERVAL_MS / 1000)
    for name, addr, dut, family in PEERS:
        ip_level = S.frames(S.capture(1, f"udp dst port 3784 and src host {dut}"))
        assert len(ip_level) == 1 and len(link_level[addr]) == 1
        assert ip_level[0] == link_level[addr][0], (ip_level[0].hex(), link_level[addr][0].hex())
        # The kernel's own sending confirms the entry again: it leaves STALE.
        S.ip(S.dut, family, "neigh", "change", addr, "lladdr", S.peer_mac, "nud", "stale",
             "dev", "vd")
        assert L.wait_until(lambda: S.neigh(addr)[1] != ["STALE"], 5.0), S.neigh(addr)
        assert S.peer_status(name)["state"] == "Up" and S.frr_up(dut)
        assert not S.peer_status(name)["tx_link_level"], S.peer_status(name)
    assert S.agent.poll() is None


def main():
    global S
    L.require_root()
    S = Setup()
    try:
        L.main([test_up_sessions_transmit_link_level_past_the_neighbour_code,
                test_replaced_neighbour_reinstalls_with_its_address_and_restoring_brings_it_back,
                test_deleted_neighbour_goes_ip_level_until_the_kernel_resolves_it_again,
                test_frames_carry_the_bytes_of_the_ip_level_packet_and_off_sends_ip_level])
    finally:
        S.close()


if __name__ == "__main__":
    main()
