#!/usr/bin/env python3
"""Runs a program as systemd would run a Type=notify service: with a notify socket of our own
and its standard error collected as the journal would. Waits for READY=1, then takes the steps
in order, then sends SIGTERM and waits for the end.

    systemd_run.py [--env NAME=VALUE]... [--timeout S] [--step STEP]... -- PROGRAM ARGS...

Steps (a wait looks at what came after the last hup or sh step):
    wait:REGEX     until a line of standard error matches (re.search)
    status:REGEX   until a STATUS= of the notify socket matches
    hup            send SIGHUP
    sh:COMMAND     run a shell command (it must succeed)

Prints every line of standard error as "STDERR <line>", every datagram as "NOTIFY <text>" (line
breaks as \\n), then "EXIT <code>"; exits 0 when READY=1 came and every step was reached, else
prints "FAILED <why>" and exits 1.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


class Run:
    def __init__(self, argv, env=None):
        self.folder = tempfile.mkdtemp(prefix="kw-notify-")
        self.path = os.path.join(self.folder, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.2)
        self.lock = threading.Condition()
        self.stderr = []
        self.notify = []
        e = dict(os.environ)
        for name in ("NOTIFY_SOCKET", "INVOCATION_ID", "KESTROWAN_SERVICE_NAME", "DISPLAY", "WAYLAND_DISPLAY"):
            e.pop(name, None)
        e.update(env or {})
        e["NOTIFY_SOCKET"] = self.path
        self.proc = subprocess.Popen(argv, env=e, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.done = False
        threading.Thread(target=self._read_stderr, daemon=True).start()
        threading.Thread(target=self._read_notify, daemon=True).start()

    def _read_stderr(self):
        for raw in self.proc.stderr:
            with self.lock:
                self.stderr.append(raw.decode("utf-8", "backslashreplace").rstrip("\n"))
                self.lock.notify_all()

    def _read_notify(self):
        while not self.done:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.notify.append(data.decode("utf-8", "backslashreplace"))
                self.lock.notify_all()

    def wait_for(self, condition, timeout):
        end = time.monotonic() + timeout
        with self.lock:
            while not condition():
                left = end - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not condition()):
                    # A last look: the pipe may still hold lines of an ended process.
                    self.lock.wait(0.5)
                    return condition()
                self.lock.wait(min(left, 0.5))
            return True

    def notified(self, field, pattern, since=0):
        for d in self.notify[since:]:
            for line in d.split("\n"):
                if line.startswith(field) and re.search(pattern, line[len(field):]):
                    return True
        return False

    def logged(self, pattern, since=0):
        return any(re.search(pattern, line) for line in self.stderr[since:])

    def stop(self, timeout):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        time.sleep(0.2)
        self.done = True
        self.proc.stderr.close()
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.folder)
        return code


def main(argv):
    env, steps, timeout = {}, [], 120.0
    while argv and argv[0] != "--":
        option = argv.pop(0)
        if option == "--env":
            name, _, value = argv.pop(0).partition("=")
            env[name] = value
        elif option == "--step":
            steps.append(argv.pop(0))
        elif option == "--timeout":
            timeout = float(argv.pop(0))
        else:
            print("FAILED unknown option " + option)
            return 2
    program = argv[1:]
    run = Run(program, env)
    failure = None
    if not run.wait_for(lambda: run.notified("READY=", "^1$"), timeout):
        failure = "no READY=1"
    lines, datagrams = 0, 0
    for step in steps if failure is None else []:
        kind, _, arg = step.partition(":")
        if kind == "wait":
            ok = run.wait_for(lambda: run.logged(arg, lines), timeout)
        elif kind == "status":
            ok = run.wait_for(lambda: run.notified("STATUS=", arg, datagrams), timeout)
        elif kind in ("hup", "sh"):
            with run.lock:
                lines, datagrams = len(run.stderr), len(run.notify)
            if kind == "hup":
                run.proc.send_signal(signal.SIGHUP)
                ok = True
            else:
                ok = subprocess.run(arg, shell=True).returncode == 0
        else:
            ok = False
        if not ok:
            failure = "step not reached: " + step
            break
    code = run.stop(timeout)
    with run.lock:
        for line in run.stderr:
            print("STDERR " + line)
        for d in run.notify:
            print("NOTIFY " + d.replace("\n", "\\n"))
    print("EXIT %d" % code)
    if failure:
        print("FAILED " + failure)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
