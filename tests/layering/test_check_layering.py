#!/usr/bin/env python3
"""The layering check against small trees in a temp folder: a clean one passes, and every kind
of planted offender fails it with its file and line."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layering.py")

# A tree that keeps every rule, with the near misses the check must let through.
CLEAN = {
    "platform/fs/File.cpp": '#include "platform/fs/File.h"\n#include <unistd.h>\n#include <sys/stat.h>\n',
    "platform/fs/File.h": "#pragma once\n#include <cstdint>\n",
    "platform/qt/Loop.cpp": '#include "platform/threads/Loop.h"\n#include <QTimer>\n',
    "foundation/Utils.cpp": (
        '#include "foundation/Utils.h"\n#include "platform/fs/File.h"\n'
        "// #include <unistd.h> is only mentioned\n"
        "/* #include <sys/stat.h>\n   #include \"service/Main.h\" */\n"
        'const char* glob = "C:\\\\d\\\\*";  // not a comment start: /*\n'
        "#include <string>\n#include <csignal>\n"),
    "foundation/qt/Form.cpp": '#include "foundation/Utils.h"\n#include "platform/qt/Loop.h"\n',
    "zip/Zip.cpp": '#include "foundation/Utils.h"\n#include <zlib.h>\n',
    "service/Main.cpp": '#include "zip/Zip.h"\n#include "platform/qt/Loop.h"\n#include "service/qt/Debug.h"\n',
    "service/qt/Debug.cpp": '#include "service/Main.h"\n#include "foundation/qt/Form.h"\n',
    "controlpanel/Panel.cpp": '#include "service/Main.h"\n',
    "tests/platform/FileTest.cpp": '#include <sys/wait.h>\n#include <filesystem>\n#include "service/Main.h"\n',
    "bench/Walk.cpp": "#include <dirent.h>\n#include <filesystem>\n",
    "build/generated.cpp": "#include <unistd.h>\n",
    "scripts/notes.txt": "#include <unistd.h>\n",
}

# (what, file, text, the line the check must name)
OFFENDERS = [
    ("POSIX header in foundation", "foundation/Bad.cpp", "#include <string>\n#include <unistd.h>\n", 2),
    ("sys/ header in a service header", "service/Bad.h", "#pragma once\n#include <sys/stat.h>\n", 2),
    ("<filesystem> in zip", "zip/Bad.cpp", "#include <filesystem>\n", 1),
    ("quoted POSIX header", "controlpanel/Bad.cpp", '#include "pthread.h"\n', 1),
    ("spaced directive", "foundation/qt/Bad.cpp", "#  include   <fcntl.h>\n", 1),
    ("Linux header", "service/qt/Bad.cpp", "#include <linux/limits.h>\n", 1),
    ("after a string holding /*", "foundation/Bad2.cpp", 'const char* s = "/*";\n#include <dirent.h>\n', 2),
    ("after a block comment", "zip/Bad2.cpp", "/* one\n   two */\n#include <poll.h>\n", 3),
    ("platform includes foundation", "platform/fs/Bad.cpp", '#include "foundation/Utils.h"\n', 1),
    ("platform/qt includes foundation/qt", "platform/qt/Bad.cpp", '#include "foundation/qt/Form.h"\n', 1),
    ("foundation/qt includes zip", "foundation/qt/Bad2.cpp", '#include "zip/Zip.h"\n', 1),
    ("zip includes service", "zip/Bad3.h", '#pragma once\n#include "service/Main.h"\n', 2),
    ("service includes controlpanel", "service/Bad2.cpp", '#include "controlpanel/Panel.h"\n', 1),
    ("foundation includes service/qt", "foundation/Bad3.cpp", '#include "service/qt/Debug.h"\n', 1),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run_checker(root):
    return subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)


class CheckLayeringTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            result = run_checker(root)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_planted_offender_fails(self):
        for what, rel, text, line in OFFENDERS:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                write_tree(root, CLEAN)
                write_tree(root, {rel: text})
                result = run_checker(root)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                offences = [l for l in result.stdout.splitlines() if l.startswith(f"{rel}:")]
                self.assertEqual(len(offences), 1, result.stdout)
                self.assertTrue(offences[0].startswith(f"{rel}:{line}:"), result.stdout)

    def test_all_offenders_at_once_are_all_named(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            write_tree(root, {rel: text for _, rel, text, _ in OFFENDERS})
            result = run_checker(root)
            self.assertEqual(result.returncode, 1)
            named = {l.split(":", 1)[0] for l in result.stdout.splitlines() if ":" in l and "/" in l.split(":", 1)[0]}
            self.assertEqual(named, {rel for _, rel, _, _ in OFFENDERS})

    def test_not_a_source_tree_is_an_error(self):
        with tempfile.TemporaryDirectory() as root:
            result = run_checker(root)
            self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
