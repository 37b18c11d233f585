#!/usr/bin/python3
"""Archives with hostile or damaged entries for the extraction tests, made with python's zipfile
and patched with struct where zipfile refuses to write what is wanted.

make KIND OUT      write an archive of one kind:
                   names      benign entries between names that climb out or hold control
                              characters: good.txt, ../evil.txt, a/../../evil2.txt,
                              a/../fine.txt, ok/inner.txt, c<0x01>.txt, n<NUL>b.txt,
                              /abs.txt, link/x.txt
                   bomb       good.txt, then bomb.bin: 20 MB of zeros deflated, whose sizes
                              say 1,000 bytes (CRC of those 1,000 bytes), then after.txt
                   badcrc     good.txt and bad.txt whose CRC is off by one
                   mixed      a tree: folders, an empty file, text, random and stored data
                   shortenc   ARCHIVE2 (argument 3) copied with the packed size of its first
                              entry cut to 5 bytes (below the 12-byte traditional header)
"""
import os
import random
import struct
import sys
import zipfile
import zlib


def patch_entry(data, name, **fields):
    """Changes the sizes or CRC of the entry called name in its local and central records."""
    data = bytearray(data)
    raw = name.encode()
    pos = 0
    while True:
        pos = data.find(b"PK\x01\x02", pos)
        if pos < 0:
            break
        nlen, = struct.unpack_from("<H", data, pos + 28)
        if bytes(data[pos + 46:pos + 46 + nlen]) == raw:
            local, = struct.unpack_from("<I", data, pos + 42)
            for off_c, off_l, key in ((16, 14, "crc"), (20, 18, "csize"), (24, 22, "usize")):
                if key in fields:
                    struct.pack_into("<I", data, pos + off_c, fields[key])
                    struct.pack_into("<I", data, local + off_l, fields[key])
        pos += 4
    return bytes(data)


def rename_entry(data, name, new):
    """Gives the entry called name the stored name new (same length) in its local and central
    records only; the data stays as it is."""
    data = bytearray(data)
    raw = name.encode()
    pos = 0
    while True:
        pos = data.find(b"PK\x01\x02", pos)
        if pos < 0:
            break
        nlen, = struct.unpack_from("<H", data, pos + 28)
        if bytes(data[pos + 46:pos + 46 + nlen]) == raw:
            local, = struct.unpack_from("<I", data, pos + 42)
            data[pos + 46:pos + 46 + nlen] = new
            data[local + 30:local + 30 + nlen] = new
        pos += 4
    return bytes(data)


def make(kind, out, extra=None):
    if kind == "shortenc":
        with zipfile.ZipFile(extra) as z:
            first = z.infolist()[0].filename
        with open(extra, "rb") as f:
            data = f.read()
        with open(out, "wb") as f:
            f.write(patch_entry(data, first, csize=5))
        return
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        if kind == "names":
            for name in ("good.txt", "../evil.txt", "a/../../evil2.txt", "a/../fine.txt", "ok/inner.txt",
                         "c\x01.txt", "n@b.txt", "/abs.txt", "link/x.txt"):
                info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
                z.writestr(info, ("content of " + name).encode())
        elif kind == "bomb":
            z.writestr("good.txt", b"good")
            z.writestr("bomb.bin", bytes(20_000_000))
            z.writestr("after.txt", b"after")
        elif kind == "badcrc":
            z.writestr("good.txt", b"good")
            z.writestr("bad.txt", b"this text is checked against a wrong CRC")
        elif kind == "mixed":
            rnd = random.Random(7)
            z.writestr("docs/", b"")
            z.writestr("docs/empty.txt", b"")
            z.writestr("docs/readme.txt", b"read me\n" * 1000)
            z.writestr("docs/deep/er/notes.txt", "\u00e4\u00f6\u00fc unicode text\n".encode() * 50)
            z.writestr("bin/random.bin", bytes(rnd.getrandbits(8) for _ in range(70000)),
                       compress_type=zipfile.ZIP_STORED)
            z.writestr("bin/zeros.bin", bytes(200000))
            z.writestr("top.txt", b"top")
    if kind == "names":
        with open(out, "rb") as f:
            data = f.read()
        data = rename_entry(data, "n@b.txt", b"n\x00b.txt")
        with open(out, "wb") as f:
            f.write(data)
    if kind == "bomb":
        with open(out, "rb") as f:
            data = f.read()
        with open(out, "wb") as f:
            f.write(patch_entry(data, "bomb.bin", usize=1000, crc=zlib.crc32(bytes(1000))))
    if kind == "badcrc":
        with zipfile.ZipFile(out) as z:
            crc = z.getinfo("bad.txt").CRC
        with open(out, "rb") as f:
            data = f.read()
        with open(out, "wb") as f:
            f.write(patch_entry(data, "bad.txt", crc=(crc + 1) & 0xFFFFFFFF))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    else:
        sys.exit("unknown command")
