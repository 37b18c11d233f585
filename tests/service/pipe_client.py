#!/usr/bin/python3
"""A pipe peer written from the wire format alone.

The pipe is an AF_UNIX stream socket; every message is a 4-byte little-endian length followed
by that many bytes. The service sends 796-byte status records:
    0 double LocalTime, 8 double RunningSince, 16 int32 ExitCode, 20 uint32 ErrorAddr,
    24 int32 CurrentActionRow, 28/284/540: LastSuccess, LastError, CurrentAction as a length
    byte followed by 255 bytes.

Client:  pipe_client.py PATH [--send HEX]... [--raw HEX] [--frames N] [--decode] [--wait-eof]
Server:  pipe_client.py PATH --listen        (accepts one client, sends "hello", waits)

Output lines: CONNECTED, FRAME <len> <hex>, RECORD row=.. success=.. error=.. action=..,
EOF (the peer closed), TIMEOUT, CONNECT-ERROR <errno name>, LISTENING, ACCEPTED.
"""
import argparse
import errno
import socket
import struct
import sys
import time

RECORD_SIZE = 796


def short_string(data, offset):
    n = data[offset]
    return data[offset + 1:offset + 1 + n].decode("latin-1")


def decode_record(data):
    local_time, running_since, exit_code, error_addr, row = struct.unpack_from("<ddiIi", data, 0)
    return "RECORD row=%d success=%s error=%s action=%s exit=%d addr=%d time=%.6f since=%.6f" % (
        row, short_string(data, 28), short_string(data, 284), short_string(data, 540),
        exit_code, error_addr, local_time, running_since)


def recv_exact(sock, n, deadline):
    chunks = bytearray()
    while len(chunks) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError()
        sock.settimeout(left)
        try:
            part = sock.recv(n - len(chunks))
        except socket.timeout:
            raise TimeoutError()
        except ConnectionResetError:
            return None
        if not part:
            return None
        chunks += part
    return bytes(chunks)


def frame(payload):
    return struct.pack("<I", len(payload)) + payload


def run_client(args):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(args.path)
    except OSError as e:
        print("CONNECT-ERROR %s" % errno.errorcode.get(e.errno, str(e.errno)))
        return 2
    print("CONNECTED", flush=True)
    try:
        for hexed in args.send or []:
            sock.sendall(frame(bytes.fromhex(hexed)))
        if args.raw:
            sock.sendall(bytes.fromhex(args.raw))
    except OSError:
        pass
    deadline = time.monotonic() + args.timeout
    got = 0
    try:
        while got < args.frames or args.wait_eof:
            head = recv_exact(sock, 4, deadline)
            if head is None:
                print("EOF")
                return 0
            (size,) = struct.unpack("<I", head)
            body = recv_exact(sock, size, deadline) if size else b""
            if body is None:
                print("EOF")
                return 0
            got += 1
            if args.decode and size == RECORD_SIZE:
                print(decode_record(body))
            else:
                print("FRAME %d %s" % (size, body.hex()))
    except TimeoutError:
        print("TIMEOUT")
    return 0


def run_server(args):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(args.path)
    sock.listen(4)
    print("LISTENING", flush=True)
    sock.settimeout(args.timeout)
    try:
        conn, _ = sock.accept()
    except socket.timeout:
        print("TIMEOUT")
        return 0
    print("ACCEPTED", flush=True)
    conn.sendall(frame(b"hello"))
    conn.settimeout(args.timeout)
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("path")
    p.add_argument("--send", action="append", help="a message to send, in hex (\"\" for an empty one)")
    p.add_argument("--raw", help="raw bytes to send, in hex")
    p.add_argument("--frames", type=int, default=0, help="messages to read")
    p.add_argument("--decode", action="store_true", help="print 796-byte messages as status records")
    p.add_argument("--wait-eof", action="store_true", help="read until the peer closes")
    p.add_argument("--timeout", type=float, default=5.0)
    p.add_argument("--listen", action="store_true")
    args = p.parse_args()
    return run_server(args) if args.listen else run_client(args)


if __name__ == "__main__":
    sys.exit(main())
