#!/usr/bin/python3
"""The outside view of an archive the engine wrote, for the writing tests.

entries ARCHIVE   one line per entry, from python's zipfile and the raw local header:
                  name, method, local method, flags, external attributes (hex), size, crc (hex),
                  extra ids of the central record (comma list), comment
comment ARCHIVE   the archive comment
"""
import struct
import sys
import zipfile


def extra_ids(extra):
    ids, i = [], 0
    while i + 4 <= len(extra):
        hid, size = struct.unpack_from("<HH", extra, i)
        ids.append("%04x" % hid)
        i += 4 + size
    return ",".join(ids)


def entries(path):
    with zipfile.ZipFile(path) as z, open(path, "rb") as raw:
        for info in z.infolist():
            raw.seek(info.header_offset)
            local = raw.read(30)
            local_method = struct.unpack_from("<H", local, 8)[0]
            print("\t".join([info.filename, str(info.compress_type), str(local_method), str(info.flag_bits),
                             "%x" % info.external_attr, str(info.file_size), "%08x" % info.CRC,
                             extra_ids(info.extra), info.comment.decode("latin-1")]))


def comment(path):
    with zipfile.ZipFile(path) as z:
        sys.stdout.write(z.comment.decode("latin-1"))


if __name__ == "__main__":
    {"entries": entries, "comment": comment}[sys.argv[1]](sys.argv[2])
