#!/usr/bin/env python3
"""Validates BFD Control packets with liblumo_bfd through ctypes.

Usage: validate_packet.py [path/to/liblumo_bfd.so]

Builds a valid packet and an invalid one (Detect Mult 0), checks both with lumo_packet_valid,
then authenticates a Keyed SHA1 packet with lumo_auth_valid. Prints each result and exits
non-zero if one of them is not what RFC 5880 calls for.
"""
import ctypes
import struct
import sys

lib = ctypes.CDLL(sys.argv[1] if len(sys.argv) > 1 else "liblumo_bfd.so")


class AuthKey(ctypes.Structure):  # struct lumo_auth_key, 24 bytes
    _fields_ = [("key", ctypes.c_uint8 * 20), ("key_id", ctypes.c_uint8),
                ("valid", ctypes.c_uint8), ("unused", ctypes.c_uint8 * 2)]


class RxAuth(ctypes.Structure):  # struct lumo_rx_auth, 56 bytes
    _fields_ = [("ifindex", ctypes.c_uint32), ("auth_type", ctypes.c_uint8),
                ("ttl_check", ctypes.c_uint8), ("unused", ctypes.c_uint8 * 2),
                ("keys", AuthKey * 2)]


assert ctypes.sizeof(AuthKey) == 24 and ctypes.sizeof(RxAuth) == 56

TRACE_FN = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_uint32, ctypes.c_char_p)

lib.lumo_packet_valid.restype = ctypes.c_bool
lib.lumo_packet_valid.argtypes = [ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.POINTER(ctypes.c_uint32)]
lib.sha1_cksum.restype = None
lib.sha1_cksum.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
lib.lumo_auth_valid.restype = ctypes.c_bool
lib.lumo_auth_valid.argtypes = [
    ctypes.c_void_p, ctypes.POINTER(RxAuth), ctypes.POINTER(AuthKey),
    ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_uint64),
    ctypes.POINTER(ctypes.c_uint64), ctypes.c_uint8, ctypes.c_void_p, ctypes.c_uint32,
    ctypes.c_size_t, TRACE_FN]

STATE_UP = 3
AUTH_BIT = 0x04


def bfd_packet(detect_mult=3, auth=b""):
    """RFC 5880 section 4.1: version 1, state Up, discriminators 1 and 2, 300 ms intervals."""
    flags = STATE_UP << 6 | (AUTH_BIT if auth else 0)
    header = struct.pack("!BBBBIIIII", 1 << 5, flags, detect_mult, 24 + len(auth), 1, 2,
                         300000, 300000, 0)
    return header + auth


def packet_valid(pkt):
    reason = ctypes.c_uint32(0)
    ok = lib.lumo_packet_valid(pkt, len(pkt), ctypes.byref(reason))
    return ok, reason.value


failures = 0

ok, reason = packet_valid(bfd_packet())
print(f"valid packet:    lumo_packet_valid -> {ok}")
failures += not ok

ok, reason = packet_valid(bfd_packet(detect_mult=0))
print(f"Detect Mult 0:   lumo_packet_valid -> {ok}, reason {reason}")
failures += ok or reason != 10  # LUMO_RFC_DETECT_MULT_ZERO

# Keyed SHA1 (type 4), key id 1, Sequence Number 7, signed as a peer would (RFC 5880 6.7.4):
# the key in the digest field, SHA-1 over the packet, the digest in its place.
key = b"an example key".ljust(20, b"\0")
pkt = bytearray(bfd_packet(auth=struct.pack("!BBBBI", 4, 28, 1, 0, 7) + key))
digest = ctypes.create_string_buffer(20)
lib.sha1_cksum(bytes(pkt), len(pkt), digest)
pkt[32:52] = digest.raw

session = RxAuth(auth_type=4)
session.keys[0] = AuthKey(key=(ctypes.c_uint8 * 20)(*key), key_id=1, valid=1)
seq, short_count, mismatches = ctypes.c_uint32(0), ctypes.c_uint64(0), ctypes.c_uint64(0)
messages = []
trace = TRACE_FN(lambda detail, disc, text: messages.append(text.decode()))


def authenticate(data):
    buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
    return lib.lumo_auth_valid(buf, ctypes.byref(session), session.keys, ctypes.byref(seq),
                               ctypes.byref(short_count), ctypes.byref(mismatches), 3, None, 0,
                               len(data), trace)


ok = authenticate(pkt) and packet_valid(bytes(pkt))[0]
print(f"Keyed SHA1:      lumo_auth_valid -> {ok}, stored sequence number {seq.value}")
failures += not ok or seq.value != 7

pkt[40] ^= 0xff  # a forged digest
ok = authenticate(pkt)
print(f"forged digest:   lumo_auth_valid -> {ok}, stored sequence number {seq.value}")
failures += ok or seq.value != 7
print("trace:", "; ".join(messages))

sys.exit(1 if failures else 0)
