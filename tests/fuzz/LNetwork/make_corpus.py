#!/usr/bin/env python3
"""Writes the seed corpus of the packet fuzz target: ok-* packets are received and read
whole; bad-* packets must be refused with a connection, stream or conversion error.

A parameter area is a series of (selector byte, value) steps; the selectors index the
reader table of PacketFuzz.cpp."""
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
BOOL, BYTE, UCHAR, SHORT, LONG, FLOAT, DOUBLE, ULLONG, DATA, STRING, STRINGA, CHARSTR, UCHARSTR, \
    NEWCHAR, NEWUCHAR, SAVE, RESTORE, DTFORMAT, PROPS, KEY, VALUE, VALUEDATA, SET, BITSET, RANGES, SORT, \
    VALUEROWS = range(27)


def packet(params, version=0x362, obj=1, method=2, length=None, trailer=0xF4F4F4F4):
    total = len(params) + 30 if length is None else length
    head = struct.pack(">IIHIIHHI", 0xF2F2F2F2, total, version, obj, method, 0, 1, len(params))
    return head + params + struct.pack(">I", trailer)


def envelope(inner, u=None, extra=0, trailer=0xF6F6F6F6, corrupt=False):
    c = bytearray(zlib.compress(inner, 9))
    if corrupt:
        c[len(c) // 2] ^= 0x5A
    u = len(inner) if u is None else u
    return struct.pack(">IIII", 0xF5F5F5F5, len(c) + 20 + extra, u, len(c)) + bytes(c) + struct.pack(">I", trailer)


def s8(text):
    return struct.pack(">iB", len(text), 1) + text


def s16(text):
    return struct.pack(">iB", len(text), 0) + text.encode("utf-16-le")


def step(selector, value=b""):
    return bytes([selector]) + value


CASES = {
    "ok-empty-reply": packet(b""),
    "ok-scalars": packet(step(BOOL, b"\x01") + step(SHORT, b"\xff\xfe") + step(LONG, b"\0\0\0\5") +
                         step(DOUBLE, struct.pack(">d", 1.0)) + step(ULLONG, b"\0" * 8)),
    "ok-strings": packet(step(STRING, s8(b"abcd")) + step(STRINGA, s16("ab")) + step(CHARSTR, s16("xy" * 20)) +
                         step(UCHARSTR, s8(b"ab" * 30)) + step(NEWCHAR, b"\0\0\0\0") + step(NEWUCHAR, s16("q"))),
    "ok-save-restore": packet(step(SAVE) + step(LONG, b"\0\0\0\1")),
    "ok-envelope": envelope(packet(step(BYTE, b"\x07") * 1200)),
    "ok-codecs": packet(step(DTFORMAT, bytes.fromhex("002E003A0001000000140000002000000765000007D0")) +
                        step(PROPS, struct.pack(">I", 3) + s8(b"B") + struct.pack(">IB", 1, 1) +
                             s8(b"MaxLen") + struct.pack(">II", 3, 40) + s8(b"Ob") + struct.pack(">II", 5, 2)) +
                        step(KEY, struct.pack(">I", 4) + b"\xde\xad\xbe\xef") + step(KEY, b"\0\0\0\0")),
    "ok-values": packet(step(VALUE, bytes.fromhex("01 00000008 00000000 01 00 00000005")) +
                        step(VALUE, bytes.fromhex("01 00000013 00000010 01 01")) +
                        step(VALUEDATA, bytes.fromhex("01 00") + s8(b"ab")) +
                        step(SET, bytes.fromhex("01 01 00000002 00000003 00000001")) +
                        step(BITSET, bytes.fromhex("01 02 00000010 00000002 0501")) +
                        step(RANGES, bytes.fromhex("00000001 01 00 00 01")) +
                        step(SORT, bytes.fromhex("00000001 00000001 00000000")) +
                        step(VALUEROWS, bytes.fromhex("00000001 00000001 01 00000002 00000000 01 00 01"))),
    "bad-value-type": packet(step(VALUE, bytes.fromhex("01 000000FF 00000000 01 00 00"))),
    "bad-value-cut": packet(step(VALUE, bytes.fromhex("01 00000008 00000000 01 00 0000"))),
    "bad-set-count-beyond-area": packet(step(SET, bytes.fromhex("01 01 7FFFFFFF 00000001"))),
    "bad-sort-unknown-id": packet(step(SORT, bytes.fromhex("00000001 00000009 00000000"))),
    "bad-sort-not-a-field": packet(step(SORT, bytes.fromhex("00000001 00000002 00000000"))),
    "bad-sort-count-beyond-area": packet(step(SORT, bytes.fromhex("FFFFFFFF 00000001 00000000"))),
    "bad-value-rows-count-beyond-area": packet(step(VALUEROWS, bytes.fromhex("7FFFFFFF 00000001 00"))),
    "bad-dtformat-cut": packet(step(DTFORMAT, b"\0\x2e\0\x3a\0\x01")),
    "bad-props-count-beyond-area": packet(step(PROPS, b"\x7f\xff\xff\xff" + s8(b"B") + struct.pack(">IB", 1, 1))),
    "bad-props-unknown-id": packet(step(PROPS, struct.pack(">I", 1) + s8(b"Ob") + struct.pack(">II", 5, 9))),
    "bad-props-unknown-type": packet(step(PROPS, struct.pack(">I", 1) + s8(b"X") + struct.pack(">IB", 42, 1))),
    "bad-props-truncated": packet(step(PROPS, struct.pack(">I", 2) + s8(b"B") + struct.pack(">IB", 1, 1) + s8(b"C"))),
    "bad-key-length-beyond-area": packet(step(KEY, b"\xff\xff\xff\xff\xde\xad")),
    "bad-magic": b"\x12\x34\x56\x78" + packet(b"")[4:],
    "bad-trailer": packet(b"\x01", trailer=0xF4F4F4F5),
    "bad-length-29": packet(b"", length=29),
    "bad-length-beyond-64MiB": packet(b"", length=64 * 1024 * 1024 + 1),
    "bad-length-ffffffff": packet(b"", length=0xFFFFFFFF),
    "bad-length-longer-than-sent": packet(b"\x01\x02", length=4000),
    "bad-version-2ff": packet(b"", version=0x2FF),
    "bad-envelope-inner-version": envelope(packet(b"x" * 2000, version=0x2FF)),
    "bad-envelope-corrupt": envelope(packet(b"y" * 2000), corrupt=True),
    "bad-envelope-length": envelope(packet(b"z" * 2000), extra=1),
    "bad-envelope-trailer": envelope(packet(b"w" * 2000), trailer=0),
    "bad-envelope-uncompressed-short": envelope(packet(b"v" * 2000), u=2029),
    "bad-envelope-uncompressed-huge": envelope(packet(b"v" * 2000), u=0xFFFFFFF0),
    "bad-string-negative": packet(step(STRING, b"\xff\xff\xff\xff\x01a")),
    "bad-string-longer-than-packet": packet(step(STRING, b"\0\0\0\x64\x01abc")),
    "bad-utf16-missing-half": packet(step(UCHARSTR, b"\0\0\0\x02\x00a\0b")),
    "bad-string-2g": packet(step(NEWUCHAR, b"\x7f\xff\xff\xff\x00ab")),
    "bad-data-beyond-area": packet(step(DATA, b"\xc8" + b"q" * 10)),
    "bad-truncated": packet(b"\x01" * 40)[:37],
}


def main():
    os.makedirs(HERE, exist_ok=True)
    for name, data in CASES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
