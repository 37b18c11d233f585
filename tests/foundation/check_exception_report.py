#!/usr/bin/python3
"""Checks exception-report blocks in a log file, independently of the program that wrote them.

  check_exception_report.py block LOG PID CLASS MESSAGE WHERE FUNCTION
      exactly one block; every line as the format says; the program facts read from /proc;
      the first stack line names FUNCTION and the reported address lies inside FUNCTION
      (found in the program's ELF symbol table).
  check_exception_report.py blocks LOG COUNT
      COUNT whole blocks, none mixed with another, with distinct "Exception" lines.
"""
import os
import re
import struct
import sys

FIRST = re.compile(rb"^Application Error At ([0-9A-F]{8}) on \d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def lines_of(data):
    if not data.endswith(b"\r\n"):
        fail("the log does not end with CR LF")
    body = data[:-2]
    lines = body.split(b"\r\n")
    for line in lines:
        if b"\n" in line or b"\r" in line:
            fail("a line break that is not CR LF: %r" % line)
    return lines


def split_blocks(lines):
    """Each block: 'Application Error At' ... '-----------' after the stack, then an empty line."""
    blocks, i = [], 0
    while i < len(lines):
        if not FIRST.match(lines[i]):
            fail("line %d does not start a block: %r" % (i, lines[i]))
        j = i + 1
        # the stack begins after "Stack Trace" and its rule
        while j < len(lines) and lines[j] != b"Stack Trace":
            if FIRST.match(lines[j]):
                fail("a block starts inside another at line %d" % j)
            j += 1
        if j + 1 >= len(lines) or lines[j + 1] != b"-----------" or lines[j - 1] != b"":
            fail("no stack header in the block at line %d" % i)
        k = j + 2
        while k < len(lines) and lines[k] != b"-----------":
            if FIRST.match(lines[k]) or lines[k] == b"Stack Trace":
                fail("a block starts inside a stack at line %d" % k)
            k += 1
        if k >= len(lines):
            fail("unfinished block at line %d" % i)
        # after the closing rule: one empty line (the last one was cut with the final CR LF)
        end = k + 1
        if end < len(lines):
            if lines[end] != b"":
                fail("no empty line after the block at line %d" % i)
            end += 1
        blocks.append(lines[i:end])
        i = end
    return blocks


def elf_code_start_and_symbols(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        fail("not a 64-bit ELF file")
    (phoff, shoff) = struct.unpack_from("<QQ", data, 0x20)
    (phentsize, phnum, shentsize, shnum) = struct.unpack_from("<HHHH", data, 0x36)
    code = None
    for n in range(phnum):
        p_type, p_flags, _, p_vaddr = struct.unpack_from("<IIQQ", data, phoff + n * phentsize)
        if p_type == 1 and (p_flags & 1) and code is None:
            code = p_vaddr
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + n * shentsize) for n in range(shnum)]
    symbols = []
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]]
        for off in range(s[4], s[4] + s[5], 24):
            st_name, st_info, _, _, st_value, st_size = struct.unpack_from("<IBBHQQ", data, off)
            if st_info & 0xF != 2:  # STT_FUNC
                continue
            start = strtab[4] + st_name
            name = data[start:data.index(b"\0", start)]
            symbols.append((name, st_value, st_size))
    return code, symbols


def check_block(log, pid, cls, message, where, function):
    with open(log, "rb") as f:
        blocks = split_blocks(lines_of(f.read()))
    if len(blocks) != 1:
        fail("%d blocks instead of one" % len(blocks))
    b = blocks[0]
    m = FIRST.match(b[0])
    exe = os.readlink("/proc/%s/exe" % pid)
    with open("/proc/%s/cmdline" % pid, "rb") as f:
        args = f.read().split(b"\0")[1:-1]
    expected = [
        ("Exception %s: %s" % (cls, message)).encode(),
        ("Where: %s" % where).encode(),
        b"Executable: " + exe.replace("/", "\\").encode(),
        ("Size: %d" % os.path.getsize(exe)).encode(),
    ] + [b"Parameter: " + a for a in args] + [b"", b"Stack Trace", b"-----------"]
    got = b[1:1 + len(expected)]
    if got != expected:
        fail("lines differ:\n%r\n%r" % (got, expected))
    stack = b[1 + len(expected):]
    if stack[-2:] != [b"-----------", b""] and stack[-1:] != [b"-----------"]:
        fail("stack not closed: %r" % stack[-2:])
    frames = stack[:stack.index(b"-----------")]
    if not frames or function.encode() not in frames[0].split(b" + $")[0]:
        fail("first frame %r does not name %s" % (frames[:1], function))
    for fr in frames:
        if not re.match(rb"^(.+ \+ \$[0-9A-F]+|\$[0-9A-F]{8,})$", fr):
            fail("frame line of unknown form: %r" % fr)
    code, symbols = elf_code_start_and_symbols(exe)
    address = code + int(m.group(1), 16)
    inside = [s for s in symbols if function.encode() in s[0] and s[1] <= address < s[1] + s[2]]
    if not inside:
        fail("address %x (offset %s) is not inside %s" % (address, m.group(1).decode(), function))
    print("OK")


def check_blocks(log, count):
    with open(log, "rb") as f:
        blocks = split_blocks(lines_of(f.read()))
    if len(blocks) != count:
        fail("%d blocks instead of %d" % (len(blocks), count))
    seen = set()
    for b in blocks:
        if not b[1].startswith(b"Exception ") or not b[2].startswith(b"Where: "):
            fail("block out of order: %r" % b[:3])
        seen.add(b[1])
    if len(seen) != count:
        fail("%d distinct exceptions instead of %d" % (len(seen), count))
    print("OK")


if __name__ == "__main__":
    if sys.argv[1] == "block":
        check_block(*sys.argv[2:8])
    elif sys.argv[1] == "blocks":
        check_blocks(sys.argv[2], int(sys.argv[3]))
    else:
        fail("unknown mode")
