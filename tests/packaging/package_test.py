#!/usr/bin/env python3
"""The Debian package as an administrator meets it: built by scripts/package.sh from the
build's programs, unpacked into a scratch root with dpkg -x, its unit checked by
systemd-analyze verify against that root, installed, removed and purged there by dpkg (its
maintainer scripts run in place), and the installed service started with --systemd
against a scratch KESTROWAN_ROOT and a notify socket of our own; the README's "Setting up a
server" followed there, its commands as the packaged README writes them, up to a first answer.

    package_test.py SOURCE_DIR BUILD_DIR
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE, BUILD = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(SOURCE, "tests", "service"))
import systemd_run  # noqa: E402

UNIT = "usr/lib/systemd/system/kestrowan-remote-service.service"
DESKTOP = "usr/share/applications/kestrowan-remote-service-cpl.desktop"
CONF = "etc/kestrowan/platform.conf"
README = "usr/share/doc/kestrowan-remote-service/README.md"
PROGRAMS = ["usr/libexec/kestrowan/KestrowanRemoteService", "usr/libexec/kestrowan/KestrowanRemoteServiceCPL",
            "usr/bin/kestrowan-sc", "usr/bin/kestrowan-zip"]


def keys(path, section):
    """The Key=Value lines of one [section] of a unit or desktop file."""
    values, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                current = line.strip("[]")
            elif current == section and "=" in line and not line.startswith("#"):
                k, _, v = line.partition("=")
                values[k] = v
    return values


def readme_block(text, name):
    """The indented block after "<!-- example: NAME -->" in the README, without its indent."""
    tag = "<!-- example: %s -->\n" % name
    at = text.index(tag) + len(tag)
    lines = text[at:].split("\n")
    while lines and not lines[0].strip():
        lines.pop(0)
    indent = len(lines[0]) - len(lines[0].lstrip())
    block = []
    for line in lines:
        if line.strip() and len(line) - len(line.lstrip()) < indent:
            break
        block.append(line[indent:])
    return "\n".join(block).strip() + "\n"


class InstalledPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="kw-package-")
        env = dict(os.environ, KW_PACKAGE_COMPRESSION="none")
        r = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "package.sh"), BUILD,
                            os.path.join(cls.scratch, "out")], env=env, capture_output=True, text=True)
        if r.returncode != 0:
            raise AssertionError("package.sh failed:\n" + r.stdout + r.stderr)
        cls.deb = r.stdout.strip().splitlines()[-1]
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.run(["dpkg", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_control_fields(self):
        info = subprocess.run(["dpkg-deb", "--field", self.deb, "Package", "Version", "Depends"],
                              capture_output=True, text=True, check=True).stdout
        self.assertIn("Package: kestrowan-remote-service", info)
        self.assertIn("Version: 6.00", info)
        # dpkg-shlibdeps found the libraries the programs link.
        self.assertRegex(info, r"Depends: .*libqt6widgets6")

    def test_files_where_a_debian_system_looks(self):
        for p in PROGRAMS:
            path = os.path.join(self.root, p)
            self.assertTrue(os.path.isfile(path), p)
            self.assertTrue(os.access(path, os.X_OK), p)
        self.assertTrue(os.path.isfile(os.path.join(self.root, UNIT)))
        self.assertTrue(os.path.isfile(os.path.join(self.root, DESKTOP)))

    def test_unit_and_desktop_entry_run_the_installed_programs(self):
        service = keys(os.path.join(self.root, UNIT), "Service")
        self.assertEqual(service["ExecStart"], "/" + PROGRAMS[0] + " --systemd")
        self.assertEqual(service["Type"], "notify")
        entry = keys(os.path.join(self.root, DESKTOP), "Desktop Entry")
        self.assertEqual(entry["Exec"], "/" + PROGRAMS[1])
        self.assertEqual(entry["TryExec"], "/" + PROGRAMS[1])

    def test_systemd_analyze_verify(self):
        # The scratch root is a merged-/usr system with the host's own units (the targets the
        # unit names) and /bin/kill (its ExecReload) beside the package's files.
        root = os.path.join(self.scratch, "verify-root")
        shutil.copytree(self.root, root, symlinks=True)
        units = os.path.join(root, "usr/lib/systemd/system")
        for name in os.listdir("/lib/systemd/system"):
            source = os.path.join("/lib/systemd/system", name)
            if not os.path.exists(os.path.join(units, name)):
                if os.path.islink(source) or os.path.isfile(source):
                    shutil.copy2(source, os.path.join(units, name), follow_symlinks=False)
                elif os.path.isdir(source):
                    shutil.copytree(source, os.path.join(units, name), symlinks=True)
        os.makedirs(os.path.join(root, "usr/bin"), exist_ok=True)
        shutil.copy2("/bin/kill", os.path.join(root, "usr/bin/kill"))
        for link in ("bin", "lib", "sbin"):
            if not os.path.lexists(os.path.join(root, link)):
                os.symlink("usr/" + link, os.path.join(root, link))
        r = subprocess.run(["systemd-analyze", "verify", "--root=" + root, "--man=no", "/" + UNIT],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr.strip(), "")
        # The check is real: without the program the same unit fails.
        os.unlink(os.path.join(root, PROGRAMS[0]))
        r = subprocess.run(["systemd-analyze", "verify", "--root=" + root, "--man=no", "/" + UNIT],
                           capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("KestrowanRemoteService", r.stderr)

    def test_installed_service_starts_under_systemd(self):
        state = os.path.join(self.scratch, "state")
        os.makedirs(os.path.join(state, "etc/kestrowan"))
        os.makedirs(os.path.join(state, "srv/watch"))
        with open(os.path.join(state, "etc/kestrowan/platform.conf"), "w") as f:
            f.write("[Drives]\nD=%s/srv\n" % state)
        os.makedirs(os.path.join(state, "var/lib/kestrowan"))
        with open(os.path.join(state, "var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg"), "w") as f:
            f.write('REGEDIT4\n\n[Software\\Kestrowan]\n"WatchFoldersForChecksumming"="D:\\\\watch"\n'
                    '"RemoteServiceFlag"="65537"\n')
        run = systemd_run.Run([os.path.join(self.root, PROGRAMS[0]), "--systemd"], {"KESTROWAN_ROOT": state})
        ready = run.wait_for(lambda: run.notified("READY=", "^1$"), 120)
        checked = ready and run.wait_for(lambda: run.logged(r"^<6>Lister/Checksummer Tasks Running: 0\. Watching D:"), 120)
        code = run.stop(120)
        report = "\n".join(run.stderr) + "\n" + "\n".join(run.notify)
        self.assertTrue(ready, report)
        self.assertTrue(checked, report)
        self.assertTrue(run.notified("STOPPING=", "^1$"), report)
        self.assertEqual(code, 0, report)
        self.assertIn("<6>ServiceStop", run.stderr, report)

    def dpkg(self, root, *args):
        """dpkg on the scratch root, its maintainer scripts run in place with DPKG_ROOT set."""
        return subprocess.run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                               "--log=/dev/null"] + list(args), capture_output=True, text=True)

    def test_remove_keeps_the_settings_and_purge_leaves_nothing(self):
        root = os.path.join(self.scratch, "dpkg-root")
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        r = self.dpkg(root, "--install", self.deb)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for p in PROGRAMS:
            self.assertTrue(os.path.isfile(os.path.join(root, p)), p)
        # What the service and the administrator made meanwhile: the unit enabled beside another
        # one, the state and run folders, platform.conf edited; and others' files beside them.
        wants = os.path.join(root, "etc/systemd/system/multi-user.target.wants")
        os.makedirs(wants)
        link = os.path.join(wants, "kestrowan-remote-service.service")
        os.symlink("/" + UNIT, link)
        os.symlink("/usr/lib/systemd/system/other.service", os.path.join(wants, "other.service"))
        made = ["var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg", "var/lib/kestrowan/services/Kestrowan_RemoteService.log",
                "run/kestrowan/services/Kestrowan_RemoteService.ctl"]
        others = ["var/lib/other/keep", "run/other/keep"]
        for name in made + others:
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w") as f:
                f.write("x\n")
        with open(os.path.join(root, CONF), "a", encoding="utf-8") as f:
            f.write("D=/srv/data\n")

        r = self.dpkg(root, "--remove", "kestrowan-remote-service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for p in PROGRAMS + [UNIT, DESKTOP]:
            self.assertFalse(os.path.lexists(os.path.join(root, p)), p)
        with open(os.path.join(root, CONF), encoding="utf-8") as f:
            self.assertTrue(f.read().endswith("\nD=/srv/data\n"))
        for name in made + others:
            self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
        self.assertTrue(os.path.islink(link))
        status = subprocess.run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"), "-W",
                                 "-f=${Status}", "kestrowan-remote-service"], capture_output=True, text=True).stdout
        self.assertEqual(status, "deinstall ok config-files")

        r = self.dpkg(root, "--purge", "kestrowan-remote-service")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        for gone in [CONF, "etc/kestrowan", "var/lib/kestrowan", "run/kestrowan"]:
            self.assertFalse(os.path.lexists(os.path.join(root, gone)), gone)
        self.assertFalse(os.path.lexists(link))
        self.assertTrue(os.path.islink(os.path.join(wants, "other.service")))
        for name in others:
            self.assertTrue(os.path.isfile(os.path.join(root, name)), name)
        r = subprocess.run(["dpkg-query", "--admindir=" + os.path.join(root, "var/lib/dpkg"), "-W",
                            "kestrowan-remote-service"], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0, r.stdout)

    def test_maintainer_scripts_tell_a_running_systemd_and_skip_without_one(self):
        # The package's scripts against a systemctl of the test's own, in a mount namespace whose
        # /run says whether systemd runs (/run/systemd/system), as systemd's own check does.
        control = os.path.join(self.scratch, "control")
        subprocess.run(["dpkg-deb", "--control", self.deb, control], check=True)
        for name in ("postinst", "prerm", "postrm"):
            self.assertTrue(os.access(os.path.join(control, name), os.X_OK), name)
        bin_dir = os.path.join(self.scratch, "fake-bin")
        os.makedirs(bin_dir)
        calls = os.path.join(self.scratch, "systemctl-calls")
        with open(os.path.join(bin_dir, "systemctl"), "w") as f:
            f.write('#!/bin/sh\necho "$*" >>%s\n' % calls)
        os.chmod(os.path.join(bin_dir, "systemctl"), 0o755)
        unit = "kestrowan-remote-service.service"
        cases = [  # script and arguments, what a running systemd is told
            (["postinst", "configure", ""], ["daemon-reload"]),
            (["postinst", "configure", "5.99"], ["daemon-reload", "try-restart " + unit]),
            (["prerm", "remove"], ["stop " + unit]),
            (["prerm", "upgrade", "6.01"], []),
            (["postrm", "remove"], ["daemon-reload"]),
            (["postrm", "upgrade", "6.01"], []),
        ]
        for running in (True, False):
            for args, told in cases:
                if os.path.exists(calls):
                    os.unlink(calls)
                setup = "mount -t tmpfs none /run && " + ("mkdir -p /run/systemd/system && " if running else "")
                env = {k: v for k, v in os.environ.items() if k != "DPKG_ROOT"}
                env["PATH"] = bin_dir + ":" + os.environ["PATH"]
                r = subprocess.run(["unshare", "--mount", "sh", "-c", setup + '"$@"', "sh",
                                    os.path.join(control, args[0])] + args[1:], env=env, capture_output=True,
                                   text=True)
                self.assertEqual(r.returncode, 0, "%s: %s" % (args, r.stdout + r.stderr))
                seen = []
                if os.path.exists(calls):
                    with open(calls) as f:
                        seen = f.read().splitlines()
                self.assertEqual(seen, told if running else [], "%s, systemd running: %s" % (args, running))

    # "Setting up a server" in a scratch root: the system folders of its commands are the
    # scratch root's (KESTROWAN_ROOT), /srv/data a folder in it.
    def test_platform_conf_is_a_conffile_with_every_section(self):
        conffiles = subprocess.run(["dpkg-deb", "--info", self.deb, "conffiles"], capture_output=True, text=True,
                                   check=True).stdout.split()
        self.assertEqual(conffiles, ["/" + CONF])
        with open(os.path.join(self.root, CONF), encoding="utf-8") as f:
            text = f.read()
        sections = re.findall(r"^\[(\w+)\]$", text, re.M)
        self.assertEqual(sections, ["Drives", "Shares", "CodePages", "Access"])
        self.assertIn("\n#D=/srv/data\n", text)  # the example drive map, commented out
        self.assertIn("\n#\\\\fileserver\\public=/srv/public\n", text)

    def test_from_the_package_to_a_first_answered_request(self):
        state = os.path.join(self.scratch, "road")
        places = [("/etc/kestrowan", state + "/etc/kestrowan"), ("/var/lib/kestrowan", state + "/var/lib/kestrowan"),
                  ("/srv/data", state + "/srv/data")]

        def here(text):
            for system, scratch in places:
                text = text.replace(system, scratch)
            return text

        with open(os.path.join(self.root, README), encoding="utf-8") as f:
            readme = f.read()

        def step(name):
            r = subprocess.run(["bash", "-euc", here(readme_block(readme, name))], capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, name + ": " + r.stdout + r.stderr)

        # 1. The package's files in place, the service started: it runs and says nothing of
        # its platform.conf, which is whole.
        os.makedirs(os.path.join(state, "etc/kestrowan"))
        with open(os.path.join(self.root, CONF), encoding="utf-8") as f:
            conf = f.read()
        with open(os.path.join(state, CONF), "w", encoding="utf-8") as f:
            f.write(here(conf))
        hive = os.path.join(state, "var/lib/kestrowan/HKEY_LOCAL_MACHINE.reg")
        # systemctl reload is the unit's SIGHUP, which the test sends itself.
        self.assertEqual(keys(os.path.join(self.root, UNIT), "Service")["ExecReload"], "/bin/kill -HUP $MAINPID")
        run = systemd_run.Run([os.path.join(self.root, PROGRAMS[0]), "--systemd"], {"KESTROWAN_ROOT": state})
        try:
            self.assertTrue(run.wait_for(lambda: run.notified("READY=", "^1$"), 120), "\n".join(run.stderr))
            self.assertTrue(os.path.isfile(hive))
            # 2, 3 and 4: the drive map, the watch folder, systemctl reload (its SIGHUP).
            step("server-map")
            step("server-watch")
            since = len(run.stderr)
            run.proc.send_signal(signal.SIGHUP)
            watching = r"^<6>Lister/Checksummer Tasks Running: 0\. Watching D:\\watch\\Kestrowan\.\*request\*\$\$\$\*$"
            self.assertTrue(run.wait_for(lambda: run.logged(watching, since), 120), "\n".join(run.stderr))
            # 5. The first request is answered.
            step("server-request")
            self.assertTrue(run.wait_for(lambda: run.logged(r"^<6>Done with checksums, allok=1$", since), 120),
                            "\n".join(run.stderr))
            watch = os.path.join(state, "srv/data/watch")
            self.assertTrue(run.wait_for(lambda: not os.path.exists(os.path.join(watch, "Kestrowan.checksumrequest$$$")),
                                         60))
            with open(os.path.join(watch, "hello.txt.KestrowanMD5"), "rb") as f:
                self.assertEqual(f.read(), hashlib.md5(b"hello\n").digest())
            self.assertFalse(run.logged(r"platform\.conf|^<[34]>"), "\n".join(run.stderr))
        finally:
            code = run.stop(120)
        self.assertEqual(code, 0, "\n".join(run.stderr))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
