#!/usr/bin/python3
"""Expected checksum file of a data file, computed with hashlib.

usage: checksum_oracle.py DATA OUT MODE [DIGEST_LIMIT]
  MODE v5:    slices of 2048 bytes, doubled while 16 x slices > DIGEST_LIMIT (default 128 MiB)
  MODE whole: one digest of the whole file
  MODE old:   slices of 200000 bytes
Writes the digests to OUT and prints the slice size and the number of slices.
"""
import hashlib
import sys


def slice_count(size, slice_size):
    return (size + slice_size - 1) // slice_size


def main():
    data, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
    limit = int(sys.argv[4]) if len(sys.argv) > 4 else 134217728
    with open(data, 'rb') as f:
        content_size = f.seek(0, 2)
        f.seek(0)
        if mode == 'whole':
            h = hashlib.md5()
            while True:
                block = f.read(1 << 20)
                if not block:
                    break
                h.update(block)
            digests = h.digest()
            slice_size, count = content_size, 1
        else:
            if mode == 'v5':
                slice_size = 2048
                while slice_count(content_size, slice_size) * 16 > limit:
                    slice_size *= 2
            elif mode == 'old':
                slice_size = 200000
            else:
                raise SystemExit('unknown mode ' + mode)
            count = slice_count(content_size, slice_size)
            parts = []
            for _ in range(count):
                parts.append(hashlib.md5(f.read(slice_size)).digest())
            digests = b''.join(parts)
    with open(out, 'wb') as f:
        f.write(digests)
    print(slice_size, count)


if __name__ == '__main__':
    main()
