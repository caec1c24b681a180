"""A BFD peer built on scapy (its BFD, IP and UDP layers and its sniffer) and Python's hashlib
for the digests, so that the packets lumod receives come from code that has
nothing to do with lumo. Runs in the peer's namespace under a Python that has scapy, and takes
one JSON command per line on standard input, answering each with one JSON line:

  {"op": "send", "packet": PACKET_DESC, "count": N, "interval_ms": MS}
      sends N packets; answers {"sent": N, "last": T, "bytes": HEX} (T: CLOCK_MONOTONIC of the
      last send, HEX: the IP packet of the last one as sent)
  {"op": "stream", "packet": PACKET_DESC, "interval_ms": MS}
      starts sending every MS in the background; answers {"streaming": true}
  {"op": "stop"}          stops the stream; answers {"sent": N, "last": T}
  {"op": "sniff_start", "iface": NAME, "dport": PORT (3784)}
                          starts capturing BFD packets to PORT on NAME; answers
                          {"sniffing": true}
  {"op": "sniff_stop"}    answers {"packets": [{"t": T, "diag", "state", "my", "your",
                          "min_tx", "poll", "final", "dst_mac"}, ...]}
  {"op": "quit"}

PACKET_DESC: {"dst", "dport" (3784), "state" (3), "diag", "flags" (scapy's "P", "F", ...),
"detect_mult", "my", "your", "min_tx", "min_rx", "ttl" (255), "auth": {"type": 2|3|4|5,
"key_id", "key" (hex), "seq"}, "payload" (hex: raw UDP payload instead of a BFD packet),
"iface" and "dst_mac" (send an Ethernet frame on that interface, from "src", instead of an IP
packet through the kernel's routing)}.
The meticulous types count their sequence number up with every packet of a stream.
"""

import hashlib
import json
import socket
import struct
import sys
import threading
import time

from scapy.all import IP, IPv6, UDP, Ether, Raw, AsyncSniffer, conf, sendp  # noqa: E402
from scapy.contrib.bfd import BFD  # noqa: E402

conf.verb = 0

DIGESTS = {2: ("md5", 16, 24), 3: ("md5", 16, 24), 4: ("sha1", 20, 28), 5: ("sha1", 20, 28)}


def udp_payload(desc, seq_offset=0):
    if "payload" in desc:
        return bytes.fromhex(desc["payload"])
    bfd = BFD(sta=desc.get("state", 3), diag=desc.get("diag", 0), flags=desc.get("flags", ""),
              detect_mult=desc.get("detect_mult", 3), my_discriminator=desc.get("my", 0x55),
              your_discriminator=desc.get("your", 0), min_tx_interval=desc.get("min_tx", 100000),
              min_rx_interval=desc.get("min_rx", 100000), echo_rx_interval=0)
    auth = desc.get("auth")
    if auth is None:
        return bytes(bfd)
    name, digest_len, section_len = DIGESTS[auth["type"]]
    bfd.flags = bfd.flags | "A"
    bfd.len = 24 + section_len
    key = bytes.fromhex(auth["key"]).ljust(digest_len, b"\0")[:digest_len]
    head = struct.pack("!BBBBI", auth["type"], section_len, auth.get("key_id", 1), 0,
                       (auth.get("seq", 1) + seq_offset) & 0xFFFFFFFF)
    signed = bytes(bfd) + head + key
    return bytes(bfd) + head + hashlib.new(name, signed).digest()


def ip_packet(desc, seq_offset=0):
    dst = desc["dst"]
    ttl = desc.get("ttl", 255)
    extra = {"src": desc["src"]} if "src" in desc else {}
    ip = IPv6(dst=dst, hlim=ttl, **extra) if ":" in dst else IP(dst=dst, ttl=ttl, **extra)
    pkt = ip / UDP(sport=49152, dport=desc.get("dport", 3784)) / Raw(udp_payload(desc, seq_offset))
    if "iface" in desc:
        return Ether(dst=desc["dst_mac"]) / pkt
    return pkt


# The kernel's raw sockets carry scapy's packets (header included), so that address
# resolution is the kernel's.
RAW4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
RAW6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_RAW)


def send(pkt, iface=None):
    if iface is not None:
        sendp(pkt, iface=iface)
    elif IPv6 in pkt:
        RAW6.sendto(bytes(pkt), (pkt[IPv6].dst, 0))
    else:
        RAW4.sendto(bytes(pkt), (pkt[IP].dst, 0))


class Stream:
    def __init__(self, desc, interval_s):
        self.desc, self.interval_s = desc, interval_s
        self.sent, self.last = 0, 0.0
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        meticulous = self.desc.get("auth", {}).get("type") in (3, 5)
        next_t = time.monotonic()
        while not self.stop_flag.is_set():
            send(ip_packet(self.desc, self.sent if meticulous else 0), self.desc.get("iface"))
            self.last = time.monotonic()
            self.sent += 1
            next_t += self.interval_s
            self.stop_flag.wait(max(0.0, next_t - time.monotonic()))

    def stop(self):
        self.stop_flag.set()
        self.thread.join()


def bfd_fields(pkt):
    raw = bytes(pkt[UDP].payload)
    if len(raw) < 24:
        return None
    b = BFD(raw[:24])
    return {"t": time.monotonic(), "diag": int(b.diag), "state": int(b.sta),
            "my": int(b.my_discriminator), "your": int(b.your_discriminator),
            "min_tx": int(b.min_tx_interval), "poll": bool(raw[1] & 0x20),
            "final": bool(raw[1] & 0x10), "dst_mac": pkt[Ether].dst if Ether in pkt else None}


def main():
    stream = None
    sniffer = None
    captured = []
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "send":
            count, interval_s = cmd.get("count", 1), cmd.get("interval_ms", 0) / 1000.0
            last, pkt = 0.0, None
            for i in range(count):
                pkt = ip_packet(cmd["packet"], i)
                send(pkt, cmd["packet"].get("iface"))
                last = time.monotonic()
                if i + 1 < count:
                    time.sleep(interval_s)
            ip = pkt[IPv6] if IPv6 in pkt else pkt[IP]
            answer = {"sent": count, "last": last, "bytes": bytes(ip).hex()}
        elif op == "stream":
            stream = Stream(cmd["packet"], cmd["interval_ms"] / 1000.0)
            answer = {"streaming": True}
        elif op == "stop":
            stream.stop()
            answer = {"sent": stream.sent, "last": stream.last}
        elif op == "sniff_start":
            captured = []

            def keep(p, out=captured):
                f = bfd_fields(p)
                if f is not None:
                    out.append(f)
            # Filtered here: compiling a capture filter would need tcpdump.
            dport = cmd.get("dport", 3784)
            sniffer = AsyncSniffer(iface=cmd["iface"], prn=keep, store=False,
                                   lfilter=lambda p: UDP in p and p[UDP].dport == dport)
            sniffer.start()
            time.sleep(0.3)  # the capture is open before the answer
            answer = {"sniffing": True}
        elif op == "sniff_stop":
            sniffer.stop()
            answer = {"packets": captured}
        elif op == "quit":
            break
        else:
            answer = {"error": f"unknown op {op}"}
        print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    main()
