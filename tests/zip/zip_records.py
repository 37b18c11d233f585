#!/usr/bin/python3
"""Outside views of ZIP records for the record and directory tests.

pack FORMAT VALUE...     struct.pack(FORMAT, values) as hex (values: ints, or hex: for bytes)
make KIND OUT            write an archive with python's zipfile (plain, utf8, zip64, force64, doshost)
dump ARCHIVE             one line per central record, fields separated by tabs:
                         rawname flags method system createver extractver crc compsize filesize
                         headeroffset internal external volume dosdate dostime comment extra
                         (byte strings in hex)
local ARCHIVE            one line per entry from its local header as zipfile reads it:
                         headeroffset compsize filesize localextra(hex)
match FILE               lines "name<TAB>mask"; prints 1 or 0 per line (fnmatch.fnmatchcase)
"""
import fnmatch
import struct
import sys
import zipfile


def pack(fmt, values):
    args = []
    for v in values:
        if v.startswith("hex:"):
            args.append(bytes.fromhex(v[4:]))
        else:
            args.append(int(v, 0))
    return struct.pack(fmt, *args).hex()


def raw_name(info):
    return info.orig_filename.encode("utf-8" if info.flag_bits & 0x800 else "cp437")


def dos(info):
    y, mo, d, h, mi, s = info.date_time
    return ((y - 1980) << 9) | (mo << 5) | d, (h << 11) | (mi << 5) | (s // 2)


def dump(path):
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            date, time = dos(i)
            fields = [
                raw_name(i).hex(), i.flag_bits, i.compress_type, i.create_system, i.create_version,
                i.extract_version, i.CRC, i.compress_size, i.file_size, i.header_offset, i.internal_attr,
                i.external_attr, i.volume, date, time, i.comment.hex(), i.extra.hex(),
            ]
            print("\t".join(str(f) for f in fields))


def local(path):
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(path) as z:
        for i in z.infolist():
            p = i.header_offset
            n, m = struct.unpack("<HH", data[p + 26:p + 30])
            extra = data[p + 30 + n:p + 30 + n + m]
            print("\t".join(str(x) for x in (p, i.compress_size, i.file_size, extra.hex())))


def info(name, system=3):
    zi = zipfile.ZipInfo(name, date_time=(2021, 7, 14, 9, 30, 58))
    zi.create_system = system
    zi.compress_type = zipfile.ZIP_DEFLATED
    zi.external_attr = 0o100644 << 16 if system == 3 else 0x20
    return zi


def make(kind, out):
    if kind == "plain":
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.comment = b"archive comment"
            zi = info("a/b.txt")
            zi.comment = b"first \xe9 comment"
            z.writestr(zi, b"hello hello hello hello\n")
            z.writestr(info("stored.bin"), bytes(range(256)), compress_type=zipfile.ZIP_STORED)
            z.writestr(info("folder/"), b"")
            zi = info("extra.txt")
            zi.extra = struct.pack("<HH", 0xCAFE, 3) + b"xyz"
            z.writestr(zi, b"data")
    elif kind == "utf8":
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for n in ("Grüße/straße.txt", "日本語.txt", "plain.txt", "€uro.txt", "emoji-\U0001F600.txt"):
                z.writestr(info(n), n.encode("utf-8") * 3)
    elif kind == "zip64":
        # A small limit makes zipfile write real Zip64 records for small data: the first
        # entry gets Zip64 sizes, the later ones a Zip64 local header offset only.
        zipfile.ZIP64_LIMIT = 100
        with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
            z.writestr(info("big.bin"), bytes(range(200)), compress_type=zipfile.ZIP_STORED)
            for k in range(4):
                z.writestr(info("small%d.txt" % k), b"tiny%d" % k, compress_type=zipfile.ZIP_STORED)
    elif kind == "force64":
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for n, data in (("one.txt", b"one one one\n"), ("two.txt", b"two\n" * 50)):
                with z.open(info(n), "w", force_zip64=True) as f:
                    f.write(data)
    elif kind == "doshost":
        # Names in code page 437 from a DOS host, bit 11 clear.
        zipfile.ZipInfo._encodeFilenameFlags = lambda self: (self.filename.encode("cp437"), self.flag_bits)
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            for n in ("caf\u00e9.txt", "\u00c4rger/\u00fcber.txt", "\u00bd\u00f1.txt"):
                z.writestr(info(n, system=0), b"dos")
    else:
        raise SystemExit("unknown kind " + kind)


def match(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, mask = line.rstrip("\n").split("\t")
            print(1 if fnmatch.fnmatchcase(name, mask) else 0)


def main():
    cmd = sys.argv[1]
    if cmd == "pack":
        print(pack(sys.argv[2], sys.argv[3:]))
    elif cmd == "make":
        make(sys.argv[2], sys.argv[3])
    elif cmd == "dump":
        dump(sys.argv[2])
    elif cmd == "local":
        local(sys.argv[2])
    elif cmd == "match":
        match(sys.argv[2])
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main()
