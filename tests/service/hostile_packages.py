#!/usr/bin/python3
"""Packages that a user who may write into a shared incoming folder could drop, made with python's
zipfile and struct.

reach PART OUT        OUT reads the split part PART (another user's first volume, made by zip -s)
                      as its own volume 0: one stored central record "stolen.txt" on disk 0 at
                      offset 4 (the part's first local header), its size a little above the
                      part's, CRC 0, version needed 0x4114; OUT is padding, that record and an
                      end record "disk 1 of 2"
endonly OUT           a 22-byte package: an end record alone, no entries, disk 1, directory
                      on disk 0
ownversion OUT        good.txt and bad.txt whose CRC is off by one, both entries with version
                      needed 0x4114 in their local and central records
overlap OUT N K       one deflated local record of N zero bytes and K central records
                      (z0.bin ...) that all point at it
reordered OUT         four entries whose central records stand in another order than their data
                      (d.txt, b.txt, a.txt, c.txt), each with its own bytes
"""
import struct
import sys
import zipfile
import zlib

OWN_VERSION = 0x4114


def end_record(disk, start_disk, entries, size, offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, start_disk, entries, entries, size, offset, 0)


def central(name, version, method, crc, csize, usize, disk, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, version, version, 0, method, 0, 0x21, crc, csize, usize,
                       len(name), 0, 0, disk, 0, 0x20, offset) + name


def reach(part, out):
    with open(part, "rb") as f:
        data = f.read()
    assert data[4:8] == b"PK\x03\x04", "no local header at offset 4"
    nlen, xlen = struct.unpack_from("<HH", data, 4 + 26)
    start = 4 + 30 + nlen + xlen
    size = len(data) - start + 10
    padding = b"P" * 64
    record = central(b"stolen.txt", OWN_VERSION, 0, 0, size, size, 0, 4)
    with open(out, "wb") as f:
        f.write(padding + record + end_record(1, 1, 1, len(record), len(padding)))


def own_version(out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("good.txt", b"good")
        z.writestr("bad.txt", b"this text is checked against a wrong CRC")
    data = bytearray(open(out, "rb").read())
    pos = 0
    while True:
        pos = data.find(b"PK\x01\x02", pos)
        if pos < 0:
            break
        nlen, = struct.unpack_from("<H", data, pos + 28)
        local, = struct.unpack_from("<I", data, pos + 42)
        struct.pack_into("<H", data, pos + 6, OWN_VERSION)
        struct.pack_into("<H", data, local + 4, OWN_VERSION)
        if bytes(data[pos + 46:pos + 46 + nlen]) == b"bad.txt":
            crc, = struct.unpack_from("<I", data, pos + 16)
            struct.pack_into("<I", data, pos + 16, (crc + 1) & 0xFFFFFFFF)
            struct.pack_into("<I", data, local + 14, (crc + 1) & 0xFFFFFFFF)
        pos += 4
    open(out, "wb").write(bytes(data))


def overlap(out, n, k):
    zeros = bytes(n)
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = c.compress(zeros) + c.flush()
    crc = zlib.crc32(zeros)
    name = b"z0.bin"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(packed), n, len(name), 0) + name
    records = b"".join(central(b"z%d.bin" % i, 20, 8, crc, len(packed), n, 0, 0) for i in range(k))
    body = local + packed
    with open(out, "wb") as f:
        f.write(body + records + end_record(0, 0, k, len(records), len(body)))


def reordered(out):
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ("a.txt", "b.txt", "c.txt", "d.txt"):
            z.writestr(name, ("the bytes of " + name + "\n").encode() * 100)
    data = open(out, "rb").read()
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack_from("<II", data, end + 12)
    records, pos = {}, offset
    while pos < offset + size:
        nlen, xlen, clen = struct.unpack_from("<HHH", data, pos + 28)
        total = 46 + nlen + xlen + clen
        records[data[pos + 46:pos + 46 + nlen]] = data[pos:pos + total]
        pos += total
    order = b"".join(records[n] for n in (b"d.txt", b"b.txt", b"a.txt", b"c.txt"))
    open(out, "wb").write(data[:offset] + order + data[offset + size:])


if __name__ == "__main__":
    kind = sys.argv[1]
    if kind == "reach":
        reach(sys.argv[2], sys.argv[3])
    elif kind == "endonly":
        open(sys.argv[2], "wb").write(end_record(1, 0, 0, 0, 0))
    elif kind == "ownversion":
        own_version(sys.argv[2])
    elif kind == "overlap":
        overlap(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif kind == "reordered":
        reordered(sys.argv[2])
    else:
        sys.exit("unknown kind")
