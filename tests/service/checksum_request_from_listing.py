#!/usr/bin/python3
"""The peer's side of a round trip: names every file of a delivered listing in a checksum
request, exactly as the listing names it.

usage: checksum_request_from_listing.py LISTING PREFIX OUT
  LISTING  a delivered listing (one part)
  PREFIX   the listed folder relative to the request's folder (Windows syntax, e.g. tree)
  OUT      the request to write: a UTF-8 byte-order mark, one line per file (PREFIX + the
           folder line's path + "\\" + the name line, unescaped: 255 x stands for x - 32, 255 255
           for 255), CR LF after each, and the version-5 marker line
Prints one line per file named.
"""
import re
import sys

ATTR = re.compile(rb"^A:([0-9A-F]{8})S:[0-9A-F]{16}M:[0-9A-F]{16}R:[0-9A-F]{8}$")


def unescape(raw):
    out = bytearray()
    i = 0
    while i < len(raw):
        if raw[i] == 0xFF:
            out.append(0xFF if raw[i + 1] == 0xFF else raw[i + 1] - 32)
            i += 2
        else:
            out.append(raw[i])
            i += 1
    return bytes(out)


def main():
    listing, prefix, out = sys.argv[1], sys.argv[2].encode(), sys.argv[3]
    with open(listing, "rb") as f:
        lines = f.read().split(b"\r\n")
    folder = None
    names = []
    for i, line in enumerate(lines):
        if line.startswith(b'"DIR":'):
            folder = unescape(line[6:])
            continue
        m = ATTR.match(line)
        if m and folder is not None and i > 0 and not int(m.group(1), 16) & 0x10:
            names.append(prefix + folder + b"\\" + unescape(lines[i - 1]))
    with open(out, "wb") as f:
        f.write(b"\xef\xbb\xbf" + b"".join(n + b"\r\n" for n in names) + b"\\\\\\ CHECKSUMREQ V5\r\n")
    for n in names:
        print(n.hex())


if __name__ == "__main__":
    main()
