#!/usr/bin/env python3
"""Decodes status records of the remote service (796 bytes each, little-endian, packed).

  status_record.py FILE             one record per 796 bytes of FILE
  status_record.py --pipe SOCKET N  connects to the service's pipe socket, sends one 1-byte
                                    message (asks for a scan cycle) and reads N records

Prints one JSON object per record.
"""
import json
import socket
import struct
import sys

SIZE = 796
LAYOUT = struct.Struct("<ddiIi256s256s256s")
assert LAYOUT.size == SIZE


def short_string(raw):
    n = raw[0]
    return raw[1:1 + n].decode("cp1252", errors="replace"), n


def decode(record):
    local, since, exit_code, addr, row, last_ok, last_err, action = LAYOUT.unpack(record)
    ok, ok_len = short_string(last_ok)
    err, err_len = short_string(last_err)
    act, act_len = short_string(action)
    return {
        "LocalTime": local,
        "RunningSince": since,
        "ExitCode": exit_code,
        "ErrorAddr": addr,
        "CurrentActionRow": row,
        "LastSuccess": ok,
        "LastSuccessLength": ok_len,
        "LastError": err,
        "LastErrorLength": err_len,
        "CurrentAction": act,
        "CurrentActionLength": act_len,
    }


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("pipe closed")
        data += chunk
    return data


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--pipe":
        path, count = sys.argv[2], int(sys.argv[3])
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.settimeout(20)
        sock.connect(path)
        sock.sendall(struct.pack("<I", 1) + b"\x01")
        for _ in range(count):
            (length,) = struct.unpack("<I", read_exact(sock, 4))
            if length != SIZE:
                print(json.dumps({"error": "message of %d bytes" % length}))
                sys.exit(1)
            print(json.dumps(decode(read_exact(sock, length))), flush=True)
        return
    data = open(sys.argv[1], "rb").read()
    if len(data) % SIZE:
        print(json.dumps({"error": "size %d is no multiple of %d" % (len(data), SIZE)}))
        sys.exit(1)
    for i in range(0, len(data), SIZE):
        print(json.dumps(decode(data[i:i + SIZE])))


if __name__ == "__main__":
    main()
