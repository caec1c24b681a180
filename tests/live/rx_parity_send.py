"""Builds the frames of the parity cases with scapy and sends each on every interface given.

Runs in the sender's namespace under a Python that has scapy. Reads one JSON job per line
from standard input: {"ifaces": [NAME, ...], "src_mac": MAC, "dst_mac": MAC, "cases": [CASE,
...]} with CASE {"src", "dst", "your", "dst_mac" (optional: else the unicast dst_mac)}; sends,
per case, one BFD Control packet (TTL / hop limit 255, UDP port 3784, Your Discriminator
"your") on each interface in turn, and answers each job with a line {"sent": N}.
"""

import json
import sys

from scapy.all import IP, IPv6, UDP, Ether, conf, sendp  # noqa: E402
from scapy.contrib.bfd import BFD  # noqa: E402

conf.verb = 0


def frame(case, src_mac, dst_mac):
    src, dst = case["src"], case["dst"]
    ip = IPv6(src=src, dst=dst, hlim=255) if ":" in dst else IP(src=src, dst=dst, ttl=255)
    bfd = BFD(sta=3, detect_mult=3, my_discriminator=0x77, your_discriminator=case["your"],
              min_tx_interval=100000, min_rx_interval=100000, echo_rx_interval=0)
    return Ether(src=src_mac, dst=case.get("dst_mac", dst_mac)) / ip / UDP(
        sport=49152, dport=3784) / bfd


def main():
    for line in sys.stdin:
        job = json.loads(line)
        frames = [frame(c, job["src_mac"], job["dst_mac"]) for c in job["cases"]]
        for iface in job["ifaces"]:
            sendp(frames, iface=iface)
        print(json.dumps({"sent": len(frames) * len(job["ifaces"])}), flush=True)


if __name__ == "__main__":
    main()
