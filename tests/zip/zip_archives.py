#!/usr/bin/python3
"""Archives made by python's zipfile for the archiver tests, and zipfile's view of them.

make KIND OUT      write an archive of one kind:
                   plain       three small files and a folder
                   force64     the same with force_zip64 (Zip64 local and central fields)
                   many        65,535 empty files (no Zip64 records: counts of 0xFFFF)
                   streamed    written to a pipe-like stream: every entry with a data descriptor
                   comment64k  plain with a 65,535-byte comment
                   fakepass    a comment holding an end record whose values pass the checks
                   fakefail    a comment holding an end record whose values fail the checks
                   trailing    plain followed by 1,000 bytes that are no record
                   emptyfile   an empty file, an empty folder and a file named like a folder
list ARCHIVE       one line per entry: name crc compsize size headeroffset (tabs)
layout ARCHIVE     the end record found by struct: offset, entries, dirsize, diroffset, comment length
"""
import io
import struct
import sys
import zipfile


class Unseekable(io.RawIOBase):
    def __init__(self, target):
        self.target = target

    def writable(self):
        return True

    def write(self, b):
        self.target.write(b)
        return len(b)


def plain(z):
    z.writestr("a.txt", b"alpha " * 50)
    z.writestr("dir/", b"")
    z.writestr("dir/b.bin", bytes(range(256)) * 4, compress_type=zipfile.ZIP_STORED)
    z.writestr("dir/sub/c.txt", b"gamma")


def end_record(entries, size, offset, comment_length):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, entries, entries, size, offset, comment_length)


def make(kind, out):
    if kind == "streamed":
        with open(out, "wb") as f:
            with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
                plain(z)
        return
    # Written in memory first: zipfile seeks back to every local header it wrote, and on a file
    # each seek is a flush and a system call (65,535 of them for "many").
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        if kind == "force64":
            for name, data in (("a.txt", b"alpha " * 50), ("b.txt", b"beta")):
                with z.open(name, "w", force_zip64=True) as w:
                    w.write(data)
        elif kind == "many":
            for i in range(65535):
                z.writestr(zipfile.ZipInfo("f%05d" % i), b"", compress_type=zipfile.ZIP_STORED)
        elif kind == "emptyfile":
            z.writestr("empty.txt", b"")
            z.writestr("folder/", b"")
            z.writestr("folder/inner.txt", b"x")
        else:
            plain(z)
            if kind == "comment64k":
                z.comment = b"c" * 65535
            elif kind in ("fakepass", "fakefail"):
                # A record that claims an empty directory ending where it stands passes the
                # checks; one whose entry counts disagree does not.
                fake = end_record(0, 0, 0, 0) if kind == "fakepass" else struct.pack(
                    "<IHHHHIIH", 0x06054B50, 0, 0, 5, 1, 0, 0, 0)
                z.comment = b"note:" + fake + b"end"
    if kind == "trailing":
        buffer.write(b"\x00junk" * 200)
    with open(out, "wb") as f:
        f.write(buffer.getbuffer())


def listing(path):
    # One write: a print per entry costs more than reading the directory.
    with zipfile.ZipFile(path) as z:
        sys.stdout.write("".join("%s\t%d\t%d\t%d\t%d\n" % (i.filename, i.CRC, i.compress_size, i.file_size,
                                                              i.header_offset) for i in z.infolist()))


def layout(path):
    data = open(path, "rb").read()
    at = data.rfind(b"PK\x05\x06", max(0, len(data) - 65600))
    sig, disk, start, here, total, size, offset, clen = struct.unpack_from("<IHHHHIIH", data, at)
    print(at, total, size, offset, clen)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "make":
        make(sys.argv[2], sys.argv[3])
    elif cmd == "list":
        listing(sys.argv[2])
    elif cmd == "layout":
        layout(sys.argv[2])
    else:
        sys.exit("unknown command " + cmd)
