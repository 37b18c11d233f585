"""Status records as the service lays them out, built with struct from the wire format alone.

Usage: status_records.py ROW:ACTION:SUCCESS:ERRORADDR:ERROR ...  -> hex of the records joined.
Texts are given in UTF-8 and stored in code page 1252.
"""
import struct
import sys


def text(s):
    b = s.encode("cp1252")[:255]
    return struct.pack("<B255s", len(b), b)


def record(row, action, success="", error_addr=0, error=""):
    head = struct.pack("<ddiIi", 45000.5, 45000.25, 0, error_addr, row)
    return head + text(success) + text(error) + text(action)


out = b""
for arg in sys.argv[1:]:
    row, action, success, addr, err = arg.split(":", 4)
    out += record(int(row), action, success, int(addr or "0", 16), err)
sys.stdout.write(out.hex())
