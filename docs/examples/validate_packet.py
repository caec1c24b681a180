#!/usr/bin/env python3
"""Validates and authenticates BFD Control packets with the lumo_bfd package.

Usage: validate_packet.py

Checks a valid packet and an invalid one (Detect Mult 0), then signs a packet with meticulous
keyed SHA1 as a peer would and authenticates it and a forged copy. Prints each result and exits
non-zero if one of them is not what RFC 5880 calls for.
"""
import struct
import sys

import lumo_bfd


def bfd_packet(detect_mult=3):
    """RFC 5880 section 4.1: version 1, state Up, discriminators 1 and 2, 300 ms intervals."""
    return struct.pack("!BBBBIIIII", 1 << 5, 3 << 6, detect_mult, 24, 1, 2, 300000, 300000, 0)


failures = 0

verdict = lumo_bfd.check_packet(bfd_packet())
print(f"valid packet:   {verdict}")
failures += not verdict.valid

verdict = lumo_bfd.check_packet(bfd_packet(detect_mult=0))
print(f"Detect Mult 0:  {verdict}")
failures += verdict.valid or verdict.text != "Detect Mult 0"

t = lumo_bfd.AUTH_METICULOUS_KEYED_SHA1
signed = lumo_bfd.add_auth(bfd_packet(), t, key_id=1, secret=b"an example key", seq=7)
session = lumo_bfd.RxAuth(t, [(1, b"an example key")])
ok = session.check(signed)
print(f"signed:         authentic {ok}, stored sequence number {session.seq}")
failures += not ok or session.seq != 7

forged = bytearray(lumo_bfd.add_auth(bfd_packet(), t, key_id=1, secret=b"an example key",
                                     seq=8))
forged[40] ^= 0xFF
ok = session.check(bytes(forged))
print(f"forged digest:  authentic {ok}, stored sequence number {session.seq}")
failures += ok or session.seq != 7
print("trace:", "; ".join(session.messages))

sys.exit(1 if failures else 0)
