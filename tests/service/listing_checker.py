#!/usr/bin/python3
"""Checks a delivered folder listing against the tree it describes.

The listing is read from its format alone: text lines ended by CR LF; the first line
"VER":1.3; per folder a line "DIR": + relative path, then a name line and an attribute line per
entry (A: 8 hex digits, S: 16, M: 16, R: 8), at most one "ERR": line; the last line of a part is
":::PARTEND" (more parts follow) or ":::END". Names are UTF-8 with each byte below 32 written as
255 and the byte plus 32 (255 itself as 255 255); characters Windows cannot hold in a name stand
as U+F000 plus their code; a native name byte that is no UTF-8 stands as U+DC80 plus the byte,
written in its 3-byte form ED B2 80..ED B3 BF (what Python's surrogateescape gives the same
byte), and no other surrogate may appear. Parts after the first are named like the first with .001, .002 ...

Every folder section is compared with os.scandir/os.lstat of the tree: names, sizes, FILETIME
of the last write, attributes; the parts joined must hold every entry exactly once (folders on
the way to a resume point repeat only their subfolder entries in later parts).

Prints "OK folders=N entries=N parts=N" and exits 0, or prints the faults and exits 1.
"""

import argparse
import os
import re
import stat
import sys

ATTR_RE = re.compile(rb"^A:([0-9A-F]{8})S:([0-9A-F]{16})M:([0-9A-F]{16})R:([0-9A-F]{8})$")
FILETIME_1970 = 116444736000000000
MAPPED = '\\:*?"<>|'
XATTR = "user.kestrowan.attr"


NEEDS_UNESCAPE = re.compile(rb"[\x00-\x1f\xff]")
SURROGATE = re.compile("[\ud800-\udfff]")
STAND_IN = re.compile("[\uf000-\uf07f]")


def unescape(raw):
    if NEEDS_UNESCAPE.search(raw):
        out = bytearray()
        i = 0
        while i < len(raw):
            b = raw[i]
            if b == 0xFF:
                if i + 1 >= len(raw):
                    raise ValueError("dangling escape byte")
                nxt = raw[i + 1]
                out.append(0xFF if nxt == 0xFF else nxt - 32)
                i += 2
                continue
            if b < 32:
                raise ValueError("unescaped control byte %d" % b)
            out.append(b)
            i += 1
        raw = bytes(out)
    text = raw.decode("utf-8", "surrogatepass")
    if SURROGATE.search(text):
        for c in text:
            if 0xD800 <= ord(c) <= 0xDFFF and not 0xDC80 <= ord(c) <= 0xDCFF:
                raise ValueError("surrogate U+%04X is no name byte" % ord(c))
    if not STAND_IN.search(text):
        return text
    return "".join(chr(ord(c) - 0xF000) if 0xF000 <= ord(c) <= 0xF07F and chr(ord(c) - 0xF000) in MAPPED
                   else c for c in text)


def expected_attributes(path):
    st = os.lstat(path)
    if stat.S_ISLNK(st.st_mode):
        a = 0x400
        try:
            if stat.S_ISDIR(os.stat(path).st_mode):
                a |= 0x10
        except OSError:
            pass
        return a, 0, st.st_mtime_ns, 0xA000000C
    a = 0x10 if stat.S_ISDIR(st.st_mode) else 0
    if not st.st_mode & stat.S_IWUSR:
        a |= 0x1
    try:
        stored = os.getxattr(path, XATTR, follow_symlinks=False)
        a |= stored[0] & 0x26
    except OSError:
        if not stat.S_ISDIR(st.st_mode):
            a |= 0x20
    if a == 0:
        a = 0x80
    size = st.st_size if stat.S_ISREG(st.st_mode) else 0
    return a, size, st.st_mtime_ns, 0


def filetime(ns):
    return ns // 100 + FILETIME_1970


class Section:
    def __init__(self, part, rel):
        self.part = part
        self.rel = rel
        self.entries = []  # (name, attr, size, mtime, reparse)
        self.err = None


def read_parts(answer):
    names = [answer]
    n = 1
    while os.path.exists("%s.%03d" % (answer, n)):
        names.append("%s.%03d" % (answer, n))
        n += 1
    return names


def parse_part(index, path, faults):
    with open(path, "rb") as f:
        data = f.read()
    if not data.endswith(b"\r\n"):
        faults.append("%s: does not end with CR LF" % path)
    lines = data.split(b"\r\n")
    if lines and lines[-1] == b"":
        lines.pop()
    # Every CR and LF of the data is in a separator, or some line holds a bare one.
    separators = data.count(b"\r\n")
    if data.count(b"\r") != separators or data.count(b"\n") != separators:
        faults.append("%s: bare CR or LF inside a line" % path)
    if not lines or lines[0] != b'"VER":1.3':
        faults.append("%s: first line is not \"VER\":1.3" % path)
        return [], None
    closing = lines[-1] if len(lines) > 1 else None
    if closing not in (b":::END", b":::PARTEND"):
        faults.append("%s: last line %r is no closing line" % (path, closing))
    body = lines[1:-1]
    sections = []
    i = 0
    while i < len(body):
        ln = body[i]
        if not ln.startswith(b'"DIR":'):
            faults.append("%s: expected a DIR line, got %r" % (path, ln[:80]))
            return sections, closing
        sec = Section(index, unescape(ln[6:]))
        i += 1
        while i < len(body) and not body[i].startswith(b'"DIR":'):
            ln = body[i]
            if ln.startswith(b'"ERR":'):
                if sec.err is not None:
                    faults.append("%s: two ERR lines in %r" % (path, sec.rel))
                sec.err = ln[6:].decode("ascii", "replace")
                i += 1
                continue
            if sec.err is not None:
                faults.append("%s: entry after the ERR line in %r" % (path, sec.rel))
            if i + 1 >= len(body):
                faults.append("%s: name line without attribute line in %r" % (path, sec.rel))
                i += 1
                break
            m = ATTR_RE.match(body[i + 1])
            if not m or len(body[i + 1]) != 56:
                faults.append("%s: bad attribute line %r in %r" % (path, body[i + 1][:80], sec.rel))
                i += 2
                continue
            a, size, mtime, reparse = m.groups()
            sec.entries.append((unescape(ln), int(a, 16), int(size, 16), int(mtime, 16), int(reparse, 16)))
            i += 2
        sections.append(sec)
    return sections, closing


def native_of(base, rel):
    parts = [p for p in rel.split("\\") if p]
    return os.path.join(base, *parts) if parts else base


_scanned = {}


def scan(folder, excluded):
    """(name as listed, native path, is a folder or a link to one) of the folder's entries in
    search order; each folder is read once."""
    if folder not in _scanned:
        out = []
        with os.scandir(folder) as it:
            for e in it:
                if e.name in excluded:
                    continue
                try:
                    is_dir = e.is_dir()
                except OSError:
                    is_dir = False
                out.append((e.name, e.path, is_dir))
        _scanned[folder] = out
    return _scanned[folder]


def tree_entries(folder, excluded):
    """(name as listed, native path) of the folder's entries in search order."""
    return [(name, p) for name, p, _ in scan(folder, excluded)]


def all_folders(base, excluded):
    """Every folder the walk reaches: links to folders are followed unless they lead back to a
    folder being walked."""
    result = []

    def walk(path, rel, open_ids):
        result.append(rel)
        entries = []
        try:
            entries = scan(path, excluded)
        except OSError:
            return
        for name, p, is_dir in entries:
            if not is_dir:
                continue
            st = os.stat(p)
            ident = (st.st_dev, st.st_ino)
            if ident in open_ids:
                continue
            walk(p, rel + "\\" + name, open_ids + [ident])

    st = os.stat(base)
    walk(base, "", [(st.st_dev, st.st_ino)])
    return result


def sort_key(name):
    return (name.casefold(), name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True, help="native folder that was listed")
    ap.add_argument("--answer", required=True, help="native path of the first part")
    ap.add_argument("--exclude-name", action="append", default=[], help="names left out in every folder")
    ap.add_argument("--folders", help="file with the expected relative folder paths, one a line "
                    "(default: every folder of the tree)")
    ap.add_argument("--limit", type=int, help="entry limit: every part but the last holds more")
    ap.add_argument("--parts", type=int, help="expected number of parts")
    ap.add_argument("--allow-err", action="store_true", help="ERR lines are no fault")
    ap.add_argument("--check-order", action="store_true",
                    help="entries in search order, subfolders in name order (plain names only)")
    args = ap.parse_args()
    # Absolute: the check of a folder's entries enters the folder.
    args.base = os.path.abspath(args.base)

    faults = []
    excluded = set(args.exclude_name)
    part_files = read_parts(args.answer)
    sections = []
    closings = []
    for index, path in enumerate(part_files):
        secs, closing = parse_part(index, path, faults)
        sections.extend(secs)
        closings.append(closing)
    for index, closing in enumerate(closings):
        want = b":::END" if index == len(closings) - 1 else b":::PARTEND"
        if closing != want:
            faults.append("part %d ends with %r, expected %r" % (index, closing, want))
    if args.parts is not None and len(part_files) != args.parts:
        faults.append("%d parts, expected %d" % (len(part_files), args.parts))

    first = {}
    later = []
    seen_in_part = set()
    for sec in sections:
        key = (sec.part, sec.rel)
        if key in seen_in_part:
            faults.append("folder %r twice in part %d" % (sec.rel, sec.part))
        seen_in_part.add(key)
        if sec.rel in first:
            later.append(sec)
        else:
            first[sec.rel] = sec
        if sec.err is not None and not args.allow_err:
            faults.append("ERR line %r in %r" % (sec.err, sec.rel))

    if args.folders:
        with open(args.folders, encoding="utf-8") as f:
            want_folders = [ln.rstrip("\n") for ln in f if ln.rstrip("\n") != "<none>"]
    else:
        want_folders = all_folders(args.base, excluded)
    if set(want_folders) != set(first):
        missing = sorted(set(want_folders) - set(first))
        extra = sorted(set(first) - set(want_folders))
        faults.append("folders differ: missing %r, unexpected %r" % (missing[:10], extra[:10]))

    total = 0
    part_entries = [0] * len(part_files)
    home = os.open(".", os.O_PATH | os.O_DIRECTORY)
    for rel, sec in first.items():
        folder = native_of(args.base, rel)
        if sec.err is not None:
            total += len(sec.entries)
            part_entries[sec.part] += len(sec.entries)
            continue
        try:
            tree = tree_entries(folder, excluded)
        except OSError as e:
            faults.append("%r listed but not readable here: %s" % (rel, e))
            continue
        listed_names = [e[0] for e in sec.entries]
        tree_names = [t[0] for t in tree]
        if sorted(listed_names) != sorted(tree_names):
            faults.append("entries of %r differ: missing %r, unexpected %r" %
                          (rel, sorted(set(tree_names) - set(listed_names))[:10],
                           sorted(set(listed_names) - set(tree_names))[:10]))
        elif args.check_order and listed_names != tree_names:
            faults.append("entries of %r not in search order" % rel)
        paths = dict(tree)
        # Looked up by their names in the folder, when it can be entered: no walk of the whole
        # path for each entry.
        try:
            os.chdir(folder)
            inside = True
        except OSError:
            inside = False
        try:
            for name, attr, size, mtime, reparse in sec.entries:
                p = paths.get(name)
                if p is None:
                    continue
                a, s, ns, r = expected_attributes(name if inside else p)
                if (attr, size, mtime, reparse) != (a, s, filetime(ns), r):
                    faults.append("%r\\%r: A:%X S:%d M:%d R:%X, expected A:%X S:%d M:%d R:%X" %
                                  (rel, name, attr, size, mtime, reparse, a, s, filetime(ns), r))
        finally:
            if inside:
                os.fchdir(home)
        total += len(sec.entries)
        part_entries[sec.part] += len(sec.entries)

    # Later sections: folders on the way to a resume point, with their subfolder entries only.
    for sec in later:
        full = first[sec.rel]
        if sec.part <= full.part:
            faults.append("folder %r repeated in part %d" % (sec.rel, sec.part))
        dirs = [e for e in full.entries if e[1] & 0x10]
        if [e[0] for e in sec.entries] != [e[0] for e in dirs]:
            faults.append("repeated folder %r in part %d does not hold exactly its subfolders" %
                          (sec.rel, sec.part))

    if args.limit is not None:
        for index in range(len(part_files) - 1):
            if part_entries[index] <= args.limit:
                faults.append("part %d holds %d entries, not more than the limit %d" %
                              (index, part_entries[index], args.limit))

    if args.check_order:
        # Within a part, the subfolders of a folder follow it in name order.
        for index in range(len(part_files)):
            secs = [s for s in sections if s.part == index]
            children = {}
            for s in secs:
                if s.rel:
                    parent = s.rel[:s.rel.rfind("\\")]
                    children.setdefault(parent, []).append(s.rel[s.rel.rfind("\\") + 1:])
            for parent, names in children.items():
                if names != sorted(names, key=sort_key):
                    faults.append("subfolders of %r out of order in part %d" % (parent, index))

    if faults:
        for f in faults[:40]:
            print("FAULT:", f)
        sys.exit(1)
    print("OK folders=%d entries=%d parts=%d" % (len(first), total, len(part_files)))


if __name__ == "__main__":
    main()
