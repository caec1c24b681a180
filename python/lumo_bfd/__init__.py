"""BFD Control packet validation and authentication from Python, on liblumo_bfd.

    import lumo_bfd

    verdict = lumo_bfd.check_packet(data)        # Verdict(valid, reason, text)
    signed = lumo_bfd.add_auth(packet, lumo_bfd.AUTH_METICULOUS_KEYED_SHA1, 1, b"secret", 7)
    session = lumo_bfd.RxAuth(lumo_bfd.AUTH_METICULOUS_KEYED_SHA1, [(1, b"secret")])
    session.check(signed)                        # True; session.seq is now 7

The library is found through $LUMO_BFD_LIBRARY (a path), else by its name liblumo_bfd.so.0
where the dynamic loader looks (LD_LIBRARY_PATH, the system's library folders), else by
ctypes.util.find_library. Digests are computed by the library's own MD5 and SHA-1.
"""
import ctypes
import ctypes.util
import os
import struct
from typing import NamedTuple, Optional, Sequence, Tuple

__all__ = [
    "AUTH_NONE", "AUTH_SIMPLE_PASSWORD", "AUTH_KEYED_MD5", "AUTH_METICULOUS_KEYED_MD5",
    "AUTH_KEYED_SHA1", "AUTH_METICULOUS_KEYED_SHA1", "AUTH_SEQ_NUM_ONLY", "AUTH_TYPES",
    "LibraryNotFound", "Verdict", "RxAuth", "load", "check_packet", "reason_text",
    "auth_section_len", "add_auth",
]

# Authentication types (RFC 5880 section 4.1 and the sequence-number-only type 255), by the
# names lumo-agent's configuration gives them.
AUTH_NONE = 0
AUTH_SIMPLE_PASSWORD = 1
AUTH_KEYED_MD5 = 2
AUTH_METICULOUS_KEYED_MD5 = 3
AUTH_KEYED_SHA1 = 4
AUTH_METICULOUS_KEYED_SHA1 = 5
AUTH_SEQ_NUM_ONLY = 255
AUTH_TYPES = {
    "none": AUTH_NONE,
    "simple": AUTH_SIMPLE_PASSWORD,
    "keyed-md5": AUTH_KEYED_MD5,
    "meticulous-keyed-md5": AUTH_METICULOUS_KEYED_MD5,
    "keyed-sha1": AUTH_KEYED_SHA1,
    "meticulous-keyed-sha1": AUTH_METICULOUS_KEYED_SHA1,
    "seq-num-only": AUTH_SEQ_NUM_ONLY,
}

_HDR_LEN = 24
_FLAG_AUTH = 0x04
_KEY_LEN = 20
_PASSWORD_MAX = 16
_SECRET_MAX = {AUTH_SIMPLE_PASSWORD: 16, AUTH_KEYED_MD5: 16, AUTH_METICULOUS_KEYED_MD5: 16,
               AUTH_KEYED_SHA1: 20, AUTH_METICULOUS_KEYED_SHA1: 20}
_MD5_TYPES = (AUTH_KEYED_MD5, AUTH_METICULOUS_KEYED_MD5)
_SHA1_TYPES = (AUTH_KEYED_SHA1, AUTH_METICULOUS_KEYED_SHA1)


class LibraryNotFound(OSError):
    """liblumo_bfd could not be loaded."""


class _AuthKey(ctypes.Structure):  # struct lumo_auth_key
    _fields_ = [("key", ctypes.c_uint8 * _KEY_LEN), ("key_id", ctypes.c_uint8),
                ("valid", ctypes.c_uint8), ("unused", ctypes.c_uint8 * 2)]


class _RxAuth(ctypes.Structure):  # struct lumo_rx_auth
    _fields_ = [("ifindex", ctypes.c_uint32), ("auth_type", ctypes.c_uint8),
                ("ttl_check", ctypes.c_uint8), ("unused", ctypes.c_uint8 * 2),
                ("keys", _AuthKey * 2)]


# The layouts that include/lumo/bfd.h asserts.
assert ctypes.sizeof(_AuthKey) == 24 and ctypes.sizeof(_RxAuth) == 56

_TRACE_FN = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_uint32, ctypes.c_char_p)
_lib = None


def _declare(lib):
    lib.lumo_packet_valid.restype = ctypes.c_bool
    lib.lumo_packet_valid.argtypes = [ctypes.c_char_p, ctypes.c_size_t,
                                      ctypes.POINTER(ctypes.c_uint32)]
    lib.lumo_packet_reason_text.restype = ctypes.c_char_p
    lib.lumo_packet_reason_text.argtypes = [ctypes.c_uint32]
    lib.lumo_auth_header_len.restype = ctypes.c_uint32
    lib.lumo_auth_header_len.argtypes = [ctypes.c_uint8, ctypes.c_char_p]
    lib.lumo_md5_cksum.restype = None
    lib.lumo_md5_cksum.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                   ctypes.c_void_p, ctypes.c_void_p]
    lib.lumo_sha1_cksum.restype = None
    lib.lumo_sha1_cksum.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
    lib.lumo_auth_valid.restype = ctypes.c_bool
    lib.lumo_auth_valid.argtypes = [
        ctypes.c_void_p, ctypes.POINTER(_RxAuth), ctypes.POINTER(_AuthKey),
        ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(ctypes.c_uint64),
        ctypes.POINTER(ctypes.c_uint64), ctypes.c_uint8, ctypes.c_void_p, ctypes.c_uint32,
        ctypes.c_size_t, _TRACE_FN]
    return lib


def load(path: Optional[str] = None):
    """Loads liblumo_bfd (once; later calls return the same library): from path, else as the
    module's documentation says. Raises LibraryNotFound."""
    global _lib
    if _lib is not None:
        return _lib
    candidates = [path or os.environ.get("LUMO_BFD_LIBRARY") or "liblumo_bfd.so.0"]
    found = ctypes.util.find_library("lumo_bfd")
    if found and not (path or os.environ.get("LUMO_BFD_LIBRARY")):
        candidates.append(found)
    errors = []
    for name in candidates:
        try:
            _lib = _declare(ctypes.CDLL(name))
            return _lib
        except OSError as e:
            errors.append(f"{name}: {e}")
    raise LibraryNotFound("liblumo_bfd not found (set LUMO_BFD_LIBRARY to its path): " +
                          "; ".join(errors))


class Verdict(NamedTuple):
    """The reception checks' answer: valid, else the LUMO_RFC_* reason and its text."""
    valid: bool
    reason: int  # 0 when valid
    text: str  # "" when valid


def reason_text(reason: int) -> str:
    """A LUMO_RFC_* reason code as text."""
    return load().lumo_packet_reason_text(reason).decode()


def check_packet(data: bytes) -> Verdict:
    """The RFC 5880 section 6.8.6 reception checks on a received BFD Control packet (the UDP
    payload)."""
    data = bytes(data)
    reason = ctypes.c_uint32(0)
    if load().lumo_packet_valid(data, len(data), ctypes.byref(reason)):
        return Verdict(True, 0, "")
    return Verdict(False, reason.value, reason_text(reason.value))


def auth_section_len(auth_type: int, password: bytes = b"") -> int:
    """Length of the authentication section of a type (Simple Password: 3 + the password's
    length); 0 for a type without one."""
    return load().lumo_auth_header_len(auth_type, bytes(password))


def _check_secret(auth_type: int, secret: bytes) -> None:
    limit = _SECRET_MAX.get(auth_type)
    if limit is None:
        return
    if not 1 <= len(secret) <= limit:
        raise ValueError(f"the secret of authentication type {auth_type} must be 1 to {limit} "
                         f"bytes, not {len(secret)}")
    if auth_type == AUTH_SIMPLE_PASSWORD and 0 in secret:
        raise ValueError("a password may not hold a zero byte")


def add_auth(packet: bytes, auth_type: int, key_id: int = 1, secret: bytes = b"",
             seq: int = 0) -> bytes:
    """The BFD Control packet (its 24-byte mandatory section, without authentication) with an
    authentication section of auth_type appended, A set and Length counting the section, as a
    peer sends it: the password, or the Sequence Number seq and the digest over the packet with
    the key in the digest field (RFC 5880 sections 6.7.2 to 6.7.4)."""
    packet = bytes(packet)
    secret = bytes(secret)
    if len(packet) != _HDR_LEN:
        raise ValueError(f"the packet must be the {_HDR_LEN}-byte mandatory section, not "
                         f"{len(packet)} bytes")
    if auth_type not in AUTH_TYPES.values() or auth_type == AUTH_NONE:
        raise ValueError(f"no authentication type {auth_type}")
    if not 0 <= key_id <= 255:
        raise ValueError(f"Auth Key ID {key_id} is outside 0..255")
    if not 0 <= seq <= 0xFFFFFFFF:
        raise ValueError(f"Sequence Number {seq} is outside 0..2^32-1")
    _check_secret(auth_type, secret)
    lib = load()
    section_len = lib.lumo_auth_header_len(auth_type, secret)
    if auth_type == AUTH_SIMPLE_PASSWORD:
        section = struct.pack("!BBB", auth_type, section_len, key_id) + secret
    else:
        section = struct.pack("!BBBBI", auth_type, section_len, key_id, 0, seq)
        if auth_type != AUTH_SEQ_NUM_ONLY:
            section += secret.ljust(section_len - len(section), b"\0")  # the key, then the digest
    head = bytearray(packet)
    head[1] |= _FLAG_AUTH
    head[3] = _HDR_LEN + section_len
    out = bytearray(head + section)
    if auth_type in _MD5_TYPES or auth_type in _SHA1_TYPES:
        buf = (ctypes.c_uint8 * len(out)).from_buffer(out)
        digest_at = ctypes.addressof(buf) + _HDR_LEN + 8
        if auth_type in _MD5_TYPES:
            lib.lumo_md5_cksum(buf, len(out), len(out), digest_at, None)
        else:
            lib.lumo_sha1_cksum(buf, len(out), digest_at)
        del buf
    return bytes(out)


class RxAuth:
    """A receive session's authentication: its type, up to two keys as (Auth Key ID, secret),
    and the state the library keeps between packets (the last accepted Sequence Number, 0
    while none is known, and two counters). window bounds the meticulous types' Sequence
    Numbers above the stored one."""

    def __init__(self, auth_type: int, keys: Sequence[Tuple[int, bytes]] = (), window: int = 3,
                 seq: int = 0):
        if auth_type not in AUTH_TYPES.values():
            raise ValueError(f"no authentication type {auth_type}")
        if len(keys) > 2:
            raise ValueError("a session holds at most two keys")
        if not 0 <= window <= 255:
            raise ValueError(f"window {window} is outside 0..255")
        self._auth = _RxAuth(auth_type=auth_type)
        for slot, (key_id, secret) in enumerate(keys):
            secret = bytes(secret)
            if not 0 <= key_id <= 255:
                raise ValueError(f"Auth Key ID {key_id} is outside 0..255")
            _check_secret(auth_type, secret)
            key = _AuthKey(key_id=key_id, valid=1)
            ctypes.memmove(key.key, secret, len(secret))
            self._auth.keys[slot] = key
        self.window = window
        self._seq = ctypes.c_uint32(seq)
        self._short = ctypes.c_uint64(0)
        self._mismatch = ctypes.c_uint64(0)
        self.messages = []  # the library's trace lines, keys never among them
        self._trace = _TRACE_FN(lambda detail, disc, text: self.messages.append(text.decode()))

    @property
    def seq(self) -> int:
        """The last accepted Sequence Number (0: none known)."""
        return self._seq.value

    @property
    def short_packets(self) -> int:
        """Authenticated packets too short for their section."""
        return self._short.value

    @property
    def type_mismatches(self) -> int:
        """Packets of another authentication type."""
        return self._mismatch.value

    def check(self, packet: bytes) -> bool:
        """True when the received packet (BFD Control packet, the UDP payload) passes the
        reception checks and is authentic for this session; the stored Sequence Number moves
        only then."""
        data = bytes(packet)
        if not check_packet(data).valid:
            return False
        buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
        return bool(load().lumo_auth_valid(buf, ctypes.byref(self._auth), self._auth.keys,
                                           ctypes.byref(self._seq), ctypes.byref(self._short),
                                           ctypes.byref(self._mismatch), self.window, None, 0,
                                           len(data), self._trace))
