#!/usr/bin/env python3
"""Reads lumod's shared-memory statistics tables (docs/shm-format.md) with the standard library.

Usage: read_shm.py [--json | --raw] [--layout tx|rx|module] [--server-uid UID] TABLE

TABLE is tx, rx or module (the objects /bfdStats-tx, /bfdStats-rx, /bfdStats-module) or the
name of another table of the same format. The entries are printed in ascending key order:
decoded, one line per entry (default) or as one JSON document (--json), or as the key and the
entry's bytes in hex (--raw). The decoded records are those of `lumoctl shm --json` (the "JSON
output" rules of docs/operations.md): `{"rx": {"entries": [...], "busy_slots", "writer_pid",
"closed"}}` for the rx layout, likewise tx and module; nothing recorded yet is null, times are
`_utc` (RFC 3339) or `_monotonic_raw_s`. The layout is chosen by the table's entry size unless --layout
names one. Exits 1 when the table cannot be opened or is not one of this format, or when it is
owned by a user other than root (and UID) or writable by others.
"""
import argparse
import json
import mmap
import os
import struct
import sys
import time
from datetime import datetime, timezone

SHM_DIR = "/dev/shm"
TABLES = {"tx": "bfdStats-tx", "rx": "bfdStats-rx", "module": "bfdStats-module"}

MAGIC = b"LUMOSTAT"
VERSION = 1
HEADER = struct.Struct("=8sIIIIIIIIQQIIIIQ48s")  # 128 bytes
SLOT_LIVE = 1
TABLE_STATES = {1: "open", 2: "closed"}
SLOT_HEAD = struct.Struct("=II")  # seq, state
READ_BUDGET_S = 0.010  # per slot, then it counts as busy
DELAY_MIN_NONE_US = 68719476  # a session's delay minimum while no delay is recorded


def layout(fields):
    """A struct format and field names from (name, code) pairs; name None is reserved space."""
    fmt, names = "=", []
    for name, code in fields:
        fmt += code
        if name is not None:
            count = int(code[:-1]) if code[:-1] else 1
            names.append((name, count))
    return struct.Struct(fmt), names


TX = layout([
    ("discriminator", "I"), ("interval_min", "I"), ("interval_mean", "I"), ("interval_max", "I"),
    ("last_tx_sec", "I"), ("last_tx_nsec", "I"), ("count", "Q"), ("tx_errors", "Q"),
    ("no_data", "Q"), ("too_short", "Q"), ("too_short_to_modify", "Q"), ("latched", "Q"),
    ("buckets", "4Q"), ("periodic_count", "Q"), ("periodic_interval_min", "I"),
    ("periodic_interval_mean", "I"), ("periodic_interval_max", "I"), (None, "4x"),
    ("periodic_buckets", "4Q"), ("seconds", "Q"), ("nanoseconds", "Q"), ("periodic", "B"),
    (None, "7x"),
])
RX = layout([
    ("discriminator", "I"), ("interval_min", "I"), ("interval_avg", "I"), ("interval_max", "I"),
    ("last_rx_sec", "I"), ("last_rx_nsec", "I"), ("last_change_sec", "I"),
    ("last_change_nsec", "I"), ("packets", "Q"), ("auth_failures", "Q"), ("passed_up", "Q"),
    ("auth_type_mismatches", "Q"), ("copy_failures", "Q"), ("expand_failures", "Q"),
    ("timeouts", "Q"), ("period_packets", "Q"), ("period_interval_min", "I"),
    ("period_interval_avg", "I"), ("period_interval_max", "I"), (None, "4x"),
    ("delay_min", "I"), ("delay_avg", "I"), ("delay_max", "I"), ("delay_last", "I"),
    ("period_delay_min", "I"), ("period_delay_avg", "I"), ("period_delay_max", "I"),
    (None, "4x"), ("seconds", "q"), ("nanoseconds", "q"), ("periodic", "B"), (None, "7x"),
])
MODULE = layout([
    ("key", "I"), (None, "4x"), ("rx_invalid", "q"), ("rx_missing", "q"),
    ("rx_no_session", "q"), ("rx_zero_discriminator", "q"), ("packet_change_errors", "q"),
    ("failure_errors", "q"), ("rx_expand_errors", "q"), ("periodic_alloc_errors", "q"),
    ("periodic_fill_errors", "q"), ("periodic_send_errors", "q"), ("rx_count", "I"),
    ("tx_count", "I"), ("seconds", "q"), ("nanoseconds", "q"), ("sequence", "q"),
    ("periodic", "B"), (None, "7x"),
])
LAYOUTS = {"tx": TX, "rx": RX, "module": MODULE}
assert TX[0].size == 184 and RX[0].size == 168 and MODULE[0].size == 128


class TableError(Exception):
    pass


def open_table(name, server_uid):
    """Maps the table read-only and checks its header (section 3). Returns (map, header dict)."""
    path = os.path.join(SHM_DIR, name)
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOFOLLOW)
    except OSError as e:
        raise TableError(f"{path}: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        if st.st_uid not in (0, server_uid) or st.st_mode & 0o022:
            raise TableError(f"{path}: not trusted (owner uid {st.st_uid}, "
                             f"mode {st.st_mode & 0o777:o})")
        if st.st_size < HEADER.size:
            raise TableError(f"{path}: being set up, try again")
        mm = mmap.mmap(fd, st.st_size, mmap.MAP_SHARED, mmap.PROT_READ)
    finally:
        os.close(fd)
    (magic, version, header_size, entry_size, key_size, capacity, slot_size, index_count, flags,
     index_offset, object_size, count, state, _, writer_pid, _, raw_name) = HEADER.unpack_from(mm)
    if magic == bytes(8):
        raise TableError(f"{path}: being set up, try again")
    if (magic != MAGIC or version != VERSION or header_size < HEADER.size or header_size % 8
            or key_size < 1 or key_size > entry_size or capacity < 1
            or slot_size % 8 or slot_size < 8 + entry_size
            or index_count < capacity or index_count & (index_count - 1)
            or b"\0" not in raw_name
            or index_offset != header_size + capacity * slot_size
            or object_size != index_offset + index_count * 8 or object_size > len(mm)):
        raise TableError(f"{path}: not a statistics table of version {VERSION}")
    return mm, {
        "table": raw_name.split(b"\0", 1)[0].decode(errors="replace"),
        "header_size": header_size, "entry_size": entry_size, "key_size": key_size,
        "capacity": capacity, "slot_size": slot_size, "count": count,
        "state": TABLE_STATES.get(state, str(state)), "writer_pid": writer_pid,
    }


def read_slot(mm, off, entry_size):
    """A consistent (state, entry bytes) of the slot at off, or None when it stays busy.

    The seqlock loop of section 4.1. Each read below is one copy out of the mapping, done in
    program order; on x86-64 loads are not reordered with other loads, so no fence is needed.
    """
    deadline = None
    attempts = 0
    while True:
        seq1, state = SLOT_HEAD.unpack_from(mm, off)
        if not seq1 & 1:
            entry = mm[off + 8:off + 8 + entry_size]
            seq2 = struct.unpack_from("=I", mm, off)[0]
            if seq1 == seq2:
                return state, entry
        attempts += 1
        if attempts > 64:
            if deadline is None:
                deadline = time.monotonic() + READ_BUDGET_S
            elif time.monotonic() > deadline:
                return None
            time.sleep(0)


def read_entries(mm, hdr):
    """Every live entry (section 4.2), sorted by unsigned key, and the count of busy slots."""
    entries, busy = [], 0
    for i in range(hdr["capacity"]):
        got = read_slot(mm, hdr["header_size"] + i * hdr["slot_size"], hdr["entry_size"])
        if got is None:
            busy += 1
        elif got[0] == SLOT_LIVE:
            entries.append(got[1])
    entries.sort(key=lambda e: key_of(e, hdr))
    return entries, busy


def key_of(entry, hdr):
    """The key as an unsigned integer (a u32 for lumod's tables)."""
    return int.from_bytes(entry[:hdr["key_size"]], sys.byteorder)


def decode(entry, which):
    """The entry's fields by their names in the format."""
    fmt, names = LAYOUTS[which]
    values = list(fmt.unpack(entry))
    out = {}
    for name, count in names:
        out[name] = values[0] if count == 1 else values[:count]
        del values[:count]
    return out


def intervals(lo, avg, hi):
    """min/avg/max, null while none is recorded (the maximum is then 0)."""
    if hi == 0:
        return {"min": None, "avg": None, "max": None}
    return {"min": lo, "avg": avg, "max": hi}


def delays(lo, avg, hi):
    if lo == DELAY_MIN_NONE_US:
        return {"min": None, "avg": None, "max": None}
    return {"min": lo, "avg": avg, "max": hi}


def monotonic_raw(sec, nsec):
    return None if sec == 0 and nsec == 0 else sec + nsec / 1e9


def utc(sec, nsec):
    """RFC 3339 UTC with milliseconds; null for 0 (never) and for a time no calendar holds."""
    if sec == 0 and nsec == 0:
        return None
    try:
        t = datetime.fromtimestamp(sec, timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None
    return t.strftime("%Y-%m-%dT%H:%M:%S") + f".{min(nsec, 999999999) // 1000000:03d}Z"


def rx_record(f):
    delay = delays(f["delay_min"], f["delay_avg"], f["delay_max"])
    delay["last"] = None if f["delay_min"] == DELAY_MIN_NONE_US else f["delay_last"]
    return {
        "discriminator": f["discriminator"],
        "packets": f["packets"],
        "interval_us": intervals(f["interval_min"], f["interval_avg"], f["interval_max"]),
        "delay_us": delay,
        "period": {
            "packets": f["period_packets"],
            "interval_us": intervals(f["period_interval_min"], f["period_interval_avg"],
                                     f["period_interval_max"]),
            "delay_us": delays(f["period_delay_min"], f["period_delay_avg"],
                               f["period_delay_max"]),
        },
        "auth_failures": f["auth_failures"],
        "auth_type_mismatches": f["auth_type_mismatches"],
        "passed_up": f["passed_up"],
        "copy_failures": f["copy_failures"],
        "expand_failures": f["expand_failures"],
        "timeouts": f["timeouts"],
        "last_rx_monotonic_raw_s": monotonic_raw(f["last_rx_sec"], f["last_rx_nsec"]),
        "last_change_utc": utc(f["last_change_sec"], f["last_change_nsec"]),
        "time_utc": utc(f["seconds"], f["nanoseconds"]),
        "periodic": f["periodic"] != 0,
    }


def tx_record(f):
    return {
        "discriminator": f["discriminator"],
        "sent": f["count"],
        "interval_us": intervals(f["interval_min"], f["interval_mean"], f["interval_max"]),
        "buckets": f["buckets"],
        "period": {
            "sent": f["periodic_count"],
            "interval_us": intervals(f["periodic_interval_min"], f["periodic_interval_mean"],
                                     f["periodic_interval_max"]),
            "buckets": f["periodic_buckets"],
        },
        "tx_errors": f["tx_errors"],
        "no_data": f["no_data"],
        "too_short": f["too_short"],
        "too_short_to_modify": f["too_short_to_modify"],
        "latched": f["latched"],
        "last_tx_monotonic_raw_s": monotonic_raw(f["last_tx_sec"], f["last_tx_nsec"]),
        "time_utc": utc(f["seconds"], f["nanoseconds"]),
        "periodic": f["periodic"] != 0,
    }


def module_record(f):
    out = {"namespace_id": f["key"] or None}  # the table's key is the namespace's inode
    out.update({k: v for k, v in f.items()
                if k not in ("key", "rx_count", "tx_count", "seconds",
                             "nanoseconds", "sequence", "periodic")})
    out.update({"rx_sessions": f["rx_count"], "tx_packets": f["tx_count"],
                "time_utc": utc(f["seconds"], f["nanoseconds"]), "sequence": f["sequence"],
                "periodic": f["periodic"] != 0})
    return out


RECORDS = {"tx": tx_record, "rx": rx_record, "module": module_record}


def flat(record, prefix=""):
    """name=value pairs of a record, nested names joined with dots."""
    out = []
    for k, v in record.items():
        if isinstance(v, dict):
            out += flat(v, f"{prefix}{k}.")
        else:
            out.append(f"{prefix}{k}={'-' if v is None else v}")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("table", help="tx, rx, module or a table name")
    out = ap.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help="print one JSON document")
    out.add_argument("--raw", action="store_true", help="print each key and entry in hex")
    ap.add_argument("--layout", choices=sorted(LAYOUTS), help="decode entries as this table's")
    ap.add_argument("--server-uid", type=int, default=0, help="trust this owner besides root")
    args = ap.parse_args()

    name = TABLES.get(args.table, args.table)
    try:
        mm, hdr = open_table(name, args.server_uid)
    except TableError as e:
        print(f"read_shm: {e}", file=sys.stderr)
        return 1
    entries, busy = read_entries(mm, hdr)
    if busy:
        print(f"read_shm: {busy} slot(s) stayed busy and were skipped", file=sys.stderr)

    if args.raw:
        for e in entries:
            print(key_of(e, hdr), e.hex())
        return 0
    which = args.layout or {184: "tx", 168: "rx", 128: "module"}.get(hdr["entry_size"])
    if which is None or LAYOUTS[which][0].size != hdr["entry_size"]:
        print(f"read_shm: no layout for {hdr['entry_size']}-byte entries; use --raw",
              file=sys.stderr)
        return 1
    records = [RECORDS[which](decode(e, which)) for e in entries]
    if args.json:
        print(json.dumps({which: {"entries": records, "busy_slots": busy,
                                  "writer_pid": hdr["writer_pid"],
                                  "closed": hdr["state"] == "closed"}}, indent=2))
        return 0
    print(f"{hdr['table']}: {len(records)} of {hdr['capacity']} entries ({hdr['state']}, "
          f"writer pid {hdr['writer_pid']})")
    for r in records:
        print(" ".join(flat(r)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
