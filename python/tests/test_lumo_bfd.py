#!/usr/bin/env python3
"""Tests of the lumo_bfd package against the library just built ($LUMO_BFD_LIBRARY).

Digests are checked against hashlib, an implementation independent of the library's.
"""
import hashlib
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lumo_bfd  # noqa: E402

STATE_UP = 3


def header(detect_mult=3, my_disc=1, your_disc=2, state=STATE_UP, version=1, length=24,
           flags=0):
    """RFC 5880 section 4.1, mandatory section: 300 ms intervals."""
    return struct.pack("!BBBBIIIII", version << 5, state << 6 | flags, detect_mult, length,
                       my_disc, your_disc, 300000, 300000, 0)


def reference_sign(auth_type, key_id, secret, seq):
    """A peer's signed packet, built with hashlib (RFC 5880 sections 6.7.3 and 6.7.4)."""
    md5 = auth_type in (lumo_bfd.AUTH_KEYED_MD5, lumo_bfd.AUTH_METICULOUS_KEYED_MD5)
    digest_len = 16 if md5 else 20
    section_len = 8 + digest_len
    head = bytearray(header(length=24 + section_len, flags=0x04))
    pkt = head + struct.pack("!BBBBI", auth_type, section_len, key_id, 0, seq)
    pkt += secret.ljust(digest_len, b"\0")
    digest = (hashlib.md5 if md5 else hashlib.sha1)(bytes(pkt)).digest()
    return bytes(pkt[:32]) + digest


DIGEST_TYPES = [lumo_bfd.AUTH_KEYED_MD5, lumo_bfd.AUTH_METICULOUS_KEYED_MD5,
                lumo_bfd.AUTH_KEYED_SHA1, lumo_bfd.AUTH_METICULOUS_KEYED_SHA1]


class CheckPacket(unittest.TestCase):
    def test_verdicts_name_the_first_failed_check(self):
        cases = [
            ("valid", header(), True, ""),
            ("Detect Mult 0", header(detect_mult=0), False, "Detect Mult 0"),
            ("version 2", header(version=2), False, "version not 1"),
            ("My Discriminator 0", header(my_disc=0), False, "My Discriminator 0"),
            ("Your Discriminator 0 in Up", header(your_disc=0), False,
             "Your Discriminator 0 in state Init or Up"),
            ("20 bytes", header()[:20], False, "fewer than 24 bytes"),
            ("Length 30 in 24 bytes", header(length=30), False,
             "Length beyond the bytes received"),
            ("empty", b"", False, "fewer than 24 bytes"),
        ]
        for name, pkt, valid, text in cases:
            with self.subTest(name):
                verdict = lumo_bfd.check_packet(pkt)
                self.assertEqual(verdict.valid, valid)
                self.assertEqual(verdict.text, text)
                self.assertEqual(verdict.reason == 0, valid)

    def test_reason_text_of_an_unknown_code(self):
        self.assertEqual(lumo_bfd.reason_text(0), "unknown reason")
        self.assertEqual(lumo_bfd.reason_text(1000), "unknown reason")


class AddAuth(unittest.TestCase):
    def test_digest_sections_match_an_independent_signer(self):
        for auth_type in DIGEST_TYPES:
            for secret in (b"k", b"a sixteen b key!", b"twenty bytes of key!"[:_max(auth_type)]):
                with self.subTest(auth_type=auth_type, secret=secret):
                    got = lumo_bfd.add_auth(header(), auth_type, 9, secret, 0x01020304)
                    self.assertEqual(got, reference_sign(auth_type, 9, secret, 0x01020304))
                    self.assertTrue(lumo_bfd.check_packet(got).valid)

    def test_simple_password_section(self):
        got = lumo_bfd.add_auth(header(), lumo_bfd.AUTH_SIMPLE_PASSWORD, 3, b"pw")
        self.assertEqual(got[24:], bytes([1, 5, 3]) + b"pw")
        self.assertEqual(got[3], 29)
        self.assertEqual(got[1] & 0x04, 0x04)
        self.assertEqual(lumo_bfd.auth_section_len(lumo_bfd.AUTH_SIMPLE_PASSWORD, b"pw"), 5)

    def test_bad_arguments_are_refused(self):
        cases = [
            ("unknown type", dict(auth_type=6, secret=b"k")),
            ("type none", dict(auth_type=lumo_bfd.AUTH_NONE)),
            ("MD5 key of 17 bytes", dict(auth_type=lumo_bfd.AUTH_KEYED_MD5, secret=b"k" * 17)),
            ("SHA1 key of 21 bytes", dict(auth_type=lumo_bfd.AUTH_KEYED_SHA1, secret=b"k" * 21)),
            ("empty key", dict(auth_type=lumo_bfd.AUTH_KEYED_SHA1, secret=b"")),
            ("password with a zero byte",
             dict(auth_type=lumo_bfd.AUTH_SIMPLE_PASSWORD, secret=b"a\0b")),
            ("key id 256", dict(auth_type=lumo_bfd.AUTH_KEYED_SHA1, secret=b"k", key_id=256)),
            ("sequence number 2^32", dict(auth_type=lumo_bfd.AUTH_KEYED_SHA1, secret=b"k",
                                          seq=1 << 32)),
            ("packet with a section already", dict(packet=header() + b"\0" * 4,
                                                   auth_type=lumo_bfd.AUTH_KEYED_SHA1,
                                                   secret=b"k")),
        ]
        for name, kwargs in cases:
            with self.subTest(name):
                kwargs.setdefault("packet", header())
                with self.assertRaises(ValueError):
                    lumo_bfd.add_auth(**kwargs)


def _max(auth_type):
    return 20 if auth_type in (lumo_bfd.AUTH_KEYED_SHA1, lumo_bfd.AUTH_METICULOUS_KEYED_SHA1) \
        else 16


class RxAuthChecks(unittest.TestCase):
    def test_signed_forged_and_wrong_key(self):
        for auth_type in DIGEST_TYPES:
            with self.subTest(auth_type=auth_type):
                good = reference_sign(auth_type, 1, b"secret", 7)
                forged = bytearray(good)
                forged[-1] ^= 0xFF
                session = lumo_bfd.RxAuth(auth_type, [(1, b"secret")])
                self.assertFalse(session.check(bytes(forged)))
                self.assertEqual(session.seq, 0, "a failed digest stores nothing")
                self.assertFalse(lumo_bfd.RxAuth(auth_type, [(2, b"secret")]).check(good))
                self.assertFalse(lumo_bfd.RxAuth(auth_type, [(1, b"other")]).check(good))
                self.assertTrue(session.check(good))
                self.assertEqual(session.seq, 7)
                self.assertTrue(all(b"secret".decode() not in m for m in session.messages))

    def test_second_key_slot_answers_its_key_id(self):
        pkt = lumo_bfd.add_auth(header(), lumo_bfd.AUTH_KEYED_SHA1, 5, b"new key", 1)
        session = lumo_bfd.RxAuth(lumo_bfd.AUTH_KEYED_SHA1, [(4, b"old key"), (5, b"new key")])
        self.assertTrue(session.check(pkt))

    def test_meticulous_window(self):
        t = lumo_bfd.AUTH_METICULOUS_KEYED_SHA1
        session = lumo_bfd.RxAuth(t, [(1, b"k")], window=3, seq=10)
        steps = [(10, False), (14, False), (13, True), (13, False), (14, True)]
        for seq, accepted in steps:
            with self.subTest(seq=seq):
                self.assertEqual(session.check(lumo_bfd.add_auth(header(), t, 1, b"k", seq)),
                                 accepted)
        self.assertEqual(session.seq, 14)

    def test_type_mismatch_and_invalid_packet(self):
        session = lumo_bfd.RxAuth(lumo_bfd.AUTH_KEYED_SHA1, [(1, b"k")])
        self.assertFalse(session.check(lumo_bfd.add_auth(header(), lumo_bfd.AUTH_KEYED_MD5, 1,
                                                         b"k", 1)))
        self.assertEqual(session.type_mismatches, 1)
        self.assertFalse(session.check(header()), "a session with a type wants A set")
        self.assertFalse(session.check(b"\x20"), "fails the reception checks first")

    def test_simple_password(self):
        t = lumo_bfd.AUTH_SIMPLE_PASSWORD
        pkt = lumo_bfd.add_auth(header(), t, 1, b"pw")
        self.assertTrue(lumo_bfd.RxAuth(t, [(1, b"pw")]).check(pkt))
        self.assertFalse(lumo_bfd.RxAuth(t, [(1, b"px")]).check(pkt))
        self.assertFalse(lumo_bfd.RxAuth(t, [(1, b"pw2")]).check(pkt))


if __name__ == "__main__":
    unittest.main(verbosity=1)
