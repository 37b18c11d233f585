#!/usr/bin/env python3
"""Checks that the source tree keeps its layers.

Two rules, for every C and C++ file of the tree:
  1. Linux and POSIX headers (and <filesystem>) are included only inside platform/, tests/ and
     bench/: everything above the platform layer speaks its vocabulary.
  2. A folder includes nothing of a higher one. The order is platform < foundation < zip <
     service < controlpanel; a qt/ subfolder belongs to its folder. tests/ and bench/ may
     include any folder.

Usage: check_layering.py [TREE]   (default: the tree this script lives in)
Prints one line per offence (file:line: what) and exits 1 when there is any, else 0.
"""

import os
import re
import sys

LAYERS = ["platform", "foundation", "zip", "service", "controlpanel"]
RANK = {name: i for i, name in enumerate(LAYERS)}
# Folders that may include system headers; they stand outside the layer order.
SYSTEM_ALLOWED = {"platform", "tests", "bench"}

SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inl", ".ipp", ".tcc")

# POSIX headers that the C and C++ standards do not have, and the Linux/glibc ones.
POSIX_HEADERS = {
    "aio.h", "alloca.h", "cpio.h", "dirent.h", "dlfcn.h", "endian.h", "byteswap.h", "elf.h",
    "err.h", "error.h", "execinfo.h", "features.h", "fmtmsg.h", "fnmatch.h", "fcntl.h", "fts.h",
    "ftw.h", "getopt.h", "glob.h", "grp.h", "iconv.h", "ifaddrs.h", "langinfo.h", "libgen.h",
    "libintl.h", "link.h", "malloc.h", "mntent.h", "monetary.h", "mqueue.h", "ndbm.h", "netdb.h",
    "nl_types.h", "paths.h", "poll.h", "pthread.h", "pty.h", "pwd.h", "regex.h", "sched.h",
    "search.h", "semaphore.h", "sgtty.h", "shadow.h", "spawn.h", "strings.h", "stropts.h",
    "sysexits.h", "syslog.h", "tar.h", "termio.h", "termios.h", "trace.h", "ucontext.h",
    "ulimit.h", "unistd.h", "utime.h", "utmp.h", "utmpx.h", "wait.h", "wordexp.h", "xlocale.h",
    "filesystem",
}
POSIX_PREFIXES = ("sys/", "linux/", "asm/", "asm-generic/", "bits/", "gnu/", "arpa/", "net/",
                  "netinet/", "netpacket/", "scsi/", "mtd/", "rdma/", "sound/", "video/")

INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"\n]+)[>"]', re.M)


def is_posix_header(name):
    return name in POSIX_HEADERS or name.startswith(POSIX_PREFIXES)


def without_comments(text):
    """The text with comments blanked out (newlines kept, so line numbers stay right); string
    and character literals are skipped, so that a "/*" inside one starts nothing."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif c == "/" and text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def source_files(tree):
    for top in sorted(os.listdir(tree)):
        path = os.path.join(tree, top)
        # Hidden folders and build folders (build, build-asan, ...) are no part of the sources.
        if top.startswith(".") or top.startswith("build"):
            continue
        if os.path.isfile(path):
            if top.endswith(SOURCE_ENDINGS):
                yield top, path
            continue
        for folder, subfolders, files in os.walk(path):
            subfolders[:] = sorted(d for d in subfolders if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_ENDINGS):
                    full = os.path.join(folder, name)
                    yield os.path.relpath(full, tree).replace(os.sep, "/"), full


def offences(tree):
    found = []
    for rel, full in source_files(tree):
        top = rel.split("/", 1)[0] if "/" in rel else ""
        with open(full, encoding="utf-8", errors="replace") as f:
            text = without_comments(f.read())
        for m in INCLUDE.finditer(text):
            line = text.count("\n", 0, m.start()) + 1
            name = m.group(2).strip()
            if is_posix_header(name) and top not in SYSTEM_ALLOWED:
                found.append(f"{rel}:{line}: system header <{name}> outside platform/, tests/ and bench/")
            if m.group(1) == '"' and top in RANK:
                target = name.split("/", 1)[0] if "/" in name else ""
                if target in RANK and RANK[target] > RANK[top]:
                    found.append(f"{rel}:{line}: {top}/ includes the higher folder {target}/ (\"{name}\")")
    return found


def main(argv):
    tree = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if not os.path.isdir(os.path.join(tree, "platform")):
        print(f"{tree}: no platform/ folder, not a source tree", file=sys.stderr)
        return 2
    found = offences(tree)
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} layering offence(s)")
        return 1
    print("layers kept")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
