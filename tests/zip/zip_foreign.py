#!/usr/bin/env python3
"""Archives of other writers and what a change through the engine must keep of them.

  zip_foreign.py make KIND OUT TREE   python's archives of the files a.txt, cafe.txt (with an
                                      e acute) and dir/b.bin of TREE: force64 (Zip64 fields on
                                      small entries), force64-streamed (the same written to a
                                      stream that cannot seek: data descriptors with 8-byte
                                      sizes), utf8 (UTF-8 names, flag bit 11)
  zip_foreign.py dump ARCHIVE         one line per entry: name, size, SHA-256 of the data (as
                                      zipfile extracts it), then the archive comment
  zip_foreign.py agree ARCHIVE        every local header carries the name bytes and flag bit 11
                                      of its central record
  zip_foreign.py kept OLD NEW         every entry of OLD found under its name in NEW has the
                                      same local record there, byte for byte, with the data
                                      descriptor that follows it
  zip_foreign.py unsorted OUT DATA CENTRAL
                                      an archive of the comma-separated names DATA (each entry
                                      holds its name three times), stored in that order, whose
                                      central records come in the order CENTRAL (valid; 7-Zip
                                      calls it an unsorted directory)
  zip_foreign.py headless OUT         the local records only (the directory is cut off) of
                                      r.txt and of caf\xe9x, a name that is not UTF-8 though
                                      its flag bit 11 says so
  zip_foreign.py entries ARCHIVE      one line per entry, sorted: name=data, as zipfile reads
                                      them
"""
import hashlib
import io
import struct
import sys
import zipfile

FILES = [('a.txt', 'a.txt'), ('caf\u00e9.txt', 'caf\u00e9.txt'), ('dir/b.bin', 'dir/b.bin')]


class Unseekable(io.RawIOBase):
    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def make(kind, out, tree):
    with open(out, 'wb') as raw:
        target = Unseekable(raw) if kind == 'force64-streamed' else raw
        with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:
            names = FILES
            if kind == 'utf8':
                names = FILES + [('\u00fcml\u00e4ut/\u540d\u524d.txt', 'a.txt')]
            for name, src in names:
                data = open(tree + '/' + src, 'rb').read()
                with z.open(name, 'w', force_zip64=kind.startswith('force64')) as w:
                    w.write(data)


def central_names(path):
    """(raw name, flags, local header offset) of every central record, in order."""
    with zipfile.ZipFile(path) as z:
        out = []
        for i in z.infolist():
            raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
            out.append((raw, i.flag_bits, i.header_offset, i.filename))
        return out, z.start_dir


def local_record(data, offset, end):
    sig, _, flags, _, _, _, _, csize, _, nlen, xlen = struct.unpack_from('<IHHHHHIIIHH', data, offset)
    assert sig == 0x04034B50, 'no local header at %d' % offset
    name = data[offset + 30:offset + 30 + nlen]
    return name, flags, data[offset:end]


def spans(path):
    """name -> (local name bytes, local flags, the bytes from the header to the next record)."""
    data = open(path, 'rb').read()
    records, start_dir = central_names(path)
    offsets = sorted(r[2] for r in records) + [start_dir]
    out = {}
    for raw, flags, offset, name in records:
        end = offsets[offsets.index(offset) + 1]
        out[name] = (raw, flags) + local_record(data, offset, end)
    return out


def unsorted(out, data_order, central_order):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:
        for n in data_order:
            z.writestr(n, (n * 3).encode())
    d = b.getvalue()
    end = d.rfind(b'PK\x05\x06')
    _, size, start = struct.unpack_from('<HII', d, end + 10)
    records, p = {}, start
    while p < start + size:
        nlen, xlen, clen = struct.unpack_from('<HHH', d, p + 28)
        record = d[p:p + 46 + nlen + xlen + clen]
        records[record[46:46 + nlen].decode()] = record
        p += len(record)
    with open(out, 'wb') as f:
        f.write(d[:start] + b''.join(records[n] for n in central_order) + d[end:])


def headless(out):
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w') as z:
        z.writestr('r.txt', b'r')
        z.writestr('x.txt', b'flagged')
    d = bytearray(b.getvalue())
    del d[d.find(b'PK\x01\x02'):]
    p = d.find(b'PK\x03\x04', 1)
    flags, = struct.unpack_from('<H', d, p + 6)
    struct.pack_into('<H', d, p + 6, flags | 0x800)
    d[p + 30:p + 35] = b'caf\xe9x'
    with open(out, 'wb') as f:
        f.write(d)


def main():
    cmd = sys.argv[1]
    if cmd == 'make':
        make(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == 'unsorted':
        unsorted(sys.argv[2], sys.argv[3].split(','), sys.argv[4].split(','))
    elif cmd == 'headless':
        headless(sys.argv[2])
    elif cmd == 'entries':
        with zipfile.ZipFile(sys.argv[2]) as z:
            lines = ['%s=%s' % (i.filename, z.read(i).decode('utf-8', 'backslashreplace')) for i in z.infolist()]
        sys.stdout.write(''.join(line + '\n' for line in sorted(lines)))
    elif cmd == 'dump':
        with zipfile.ZipFile(sys.argv[2]) as z:
            for i in sorted(z.infolist(), key=lambda i: i.filename):
                data = z.read(i)
                print('%s %d %s' % (i.filename, len(data), hashlib.sha256(data).hexdigest()))
            print('comment: %r' % z.comment)
    elif cmd == 'agree':
        bad = 0
        for name, (raw, flags, lname, lflags, _) in spans(sys.argv[2]).items():
            if raw != lname or (flags & 0x800) != (lflags & 0x800):
                print('%r: central %r bit11=%d, local %r bit11=%d' %
                      (name, raw, flags >> 11 & 1, lname, lflags >> 11 & 1))
                bad = 1
        sys.exit(bad)
    elif cmd == 'kept':
        old, new = spans(sys.argv[2]), spans(sys.argv[3])
        bad = 0
        for name, (_, _, _, _, record) in old.items():
            if name not in new:
                continue
            if new[name][4] != record:
                print('%r: local record of %d bytes became %d bytes' % (name, len(record), len(new[name][4])))
                bad = 1
        sys.exit(bad)


if __name__ == '__main__':
    main()
