"""Runs the tests' Python checks in one interpreter that stays, for kwtest-python.

A Python start costs 60 to 80 ms of processor time here (page faults), a thousand times per suite;
most checks take a few milliseconds. kwtest-python hands each run of "python3 -c CODE ...",
"python3 -m MODULE ..." or "python3 SCRIPT ..." to this server, with its standard streams, folder,
umask and environment, and exits with the run's status. The server runs one request at a time and
puts everything a run may change back as it was; a run that leaves something it cannot put back
(a thread, a child process, an exit handler, a patched module, os._exit) ends the server after its
answer, and the next run starts a new one. A run whose kwtest-python is killed ends the server
with it, as the interpreter would end.

Usage: python_server.py NAME OWNER READY_FD. NAME is the abstract socket to listen on, OWNER the
pid of the test program it serves (the server ends with it), READY_FD a pipe closed once it listens.
"""

import atexit
import io
import os
import resource
import runpy
import select
import signal
import socket
import struct
import sys
import threading
import traceback
import types
import warnings

HEADER = struct.Struct("<Q")

# The library's modules that the checks use, loaded once (with the codecs of the checks' texts:
# a codec loaded by a run adds a name to the encodings package).
PRELOADED = ("argparse", "binascii", "codecs", "collections", "configparser", "datetime", "errno",
             "fnmatch", "hashlib", "hmac", "json", "pathlib", "random", "re", "shutil", "stat",
             "subprocess", "tempfile", "time", "zipfile", "zlib", "encodings.cp437", "encodings.cp850",
             "encodings.cp1252", "encodings.idna", "encodings.latin_1", "encodings.utf_16_le")


class ProcessExit(BaseException):
    """os._exit in a run: the run ends with the status, and the server after it."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def process_exit(status):
    raise ProcessExit(status)


def identity():
    """What a request's process must share with the server for a run here to be the same run."""
    ns = [str(os.stat("/proc/self/ns/" + n).st_ino) for n in ("mnt", "user", "net", "pid")]
    groups = ",".join(str(g) for g in sorted(os.getgroups()))
    limits = ",".join("%d:%d" % resource.getrlimit(r) for r in range(16))
    settings = sorted(k + b"=" + v for k, v in os.environb.items() if k.startswith(b"PYTHON"))
    return (b"%d %d %s %s %s" % (os.geteuid(), os.getegid(), groups.encode(), limits.encode(),
                                 " ".join(ns).encode())) + b"".join(b" " + e for e in settings)


def recv_exactly(conn, n):
    data = bytearray()
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError("request cut short")
        data += chunk
    return bytes(data)


def exit_status(code):
    """The process status of SystemExit(code), as the interpreter reports it."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF
    try:
        print(code, file=sys.stderr)
    except Exception:
        pass
    return 1


def module_state():
    """What a run could patch: the names of every module loaded, and of the classes they define."""
    state = []
    for name, module in list(sys.modules.items()):
        if name == "__main__":
            continue  # the server's own
        names = getattr(module, "__dict__", None)
        if not isinstance(names, dict):
            continue
        state.append((names, dict(names)))
        for value in list(names.values()):
            if isinstance(value, type) and getattr(value, "__module__", None) == name:
                state.append((value.__dict__, dict(value.__dict__)))
    return state


def unchanged(state):
    for names, saved in state:
        if len(names) != len(saved):
            return False
        for key, value in saved.items():
            if names.get(key, saved) is not value:
                return False
    return True


class Server:
    def __init__(self, watch):
        self.watch = watch  # tells the watchdog the launcher of the run under way (0: none)
        for name in PRELOADED:
            __import__(name)
        zipfile = sys.modules["zipfile"]
        zipfile._ZipDecrypter(b"")  # makes the table of traditional encryption, kept by the module
        os.chdir("/")
        self.home = os.open("/", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        self.identity = identity()
        self.argv = sys.argv
        self.path = list(sys.path)
        self.modules = set(sys.modules)
        self.environ = dict(os.environb)
        self.handlers = {s: signal.getsignal(s) for s in signal.valid_signals()
                         if s not in (signal.SIGKILL, signal.SIGSTOP)}
        self.filters = list(warnings.filters)
        self.exits = atexit._ncallbacks()
        self.streams = (sys.stdin, sys.stdout, sys.stderr)
        self.encoding = (sys.stdout.encoding, sys.stdout.errors)
        self.unbuffered = sys.stdout.write_through  # PYTHONUNBUFFERED

    def serve(self, conn, listener):
        """Answers one connection; False when the server must end after it."""
        creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        pid, uid, gid = struct.unpack("3i", creds)
        msg, fds, _, _ = socket.recv_fds(conn, HEADER.size, 4)
        try:
            if len(msg) != HEADER.size or len(fds) != 4:
                return True
            fields = recv_exactly(conn, HEADER.unpack(msg)[0]).split(b"\0")
            who, umask, argc = fields[0], int(fields[1]), int(fields[2])
            argv = [os.fsdecode(a) for a in fields[3:3 + argc]]
            env = dict(e.split(b"=", 1) for e in fields[3 + argc:] if b"=" in e)
            if uid != os.geteuid() or gid != os.getegid() or who != self.identity:
                conn.sendall(b"R")
                return True
            conn.sendall(b"A")
            self.watch(pid)
            try:
                status, clean = self.run(fds, umask, argv, env)
            finally:
                self.watch(0)  # before the answer, upon which its launcher ends
        finally:
            for fd in fds:
                if fd >= 0:
                    os.close(fd)
        if not clean:
            listener.close()  # no run is taken while this one's answer goes out
        conn.sendall(struct.pack("<i", status))
        return clean

    def run(self, fds, umask, argv, env):
        """Runs argv with the request's descriptors, which it closes (-1 in fds once closed)."""
        os.fchdir(fds[0])
        old_umask = os.umask(umask)
        os.environb.clear()
        os.environb.update(env)
        for target in range(3):
            os.dup2(fds[target + 1], target)
        for i, fd in enumerate(fds):
            os.close(fd)
            fds[i] = -1
        modules = module_state()
        ours = self.open_streams()
        threads = set(threading.enumerate())
        status = 1
        exited = False
        real_exit, os._exit = os._exit, process_exit
        try:
            status = self.execute(argv)
        except SystemExit as e:
            status = exit_status(e.code)
        except ProcessExit as e:
            status, exited = e.status & 0xFF, True
        except BaseException as e:
            # As the interpreter shows it: from the run's own code on.
            tb = e.__traceback__
            while tb and tb.tb_frame.f_code.co_filename in (__file__, "<frozen runpy>"):
                tb = tb.tb_next
            traceback.print_exception(type(e), e, tb)
        finally:
            os._exit = real_exit
        for t in set(threading.enumerate()) - threads:
            if not t.daemon:
                t.join()
        flushed, clean = self.restore(ours, old_umask, threads)
        # A module the run patched (zip_records.py sets zipfile's limits) is not put back: the
        # server ends instead.
        clean = clean and not exited and unchanged(modules)
        if not flushed and status == 0:
            status = 120  # as the interpreter ends when its output cannot be written
        return status, clean

    def open_streams(self):
        encoding, errors = self.encoding
        out = io.FileIO(1, "w", closefd=False)
        sys.stdin = io.TextIOWrapper(io.BufferedReader(io.FileIO(0, "r", closefd=False)),
                                     encoding=encoding, errors=errors)
        sys.stdout = io.TextIOWrapper(io.BufferedWriter(out), encoding=encoding, errors=errors,
                                      line_buffering=out.isatty(), write_through=self.unbuffered)
        sys.stderr = io.TextIOWrapper(io.BufferedWriter(io.FileIO(2, "w", closefd=False)),
                                      encoding=encoding, errors="backslashreplace", line_buffering=True,
                                      write_through=self.unbuffered)
        return sys.stdin, sys.stdout, sys.stderr

    def execute(self, argv):
        main = types.ModuleType("__main__")
        saved_main = sys.modules["__main__"]
        try:
            if argv[0] == "-c":
                sys.argv = ["-c"] + argv[2:]
                sys.path[0] = ""
                sys.modules["__main__"] = main
                code = compile(argv[1], "<string>", "exec")
                exec(code, main.__dict__)
            elif argv[0] == "-m":
                sys.argv = ["-m"] + argv[2:]
                sys.path[0] = os.getcwd()
                runpy.run_module(argv[1], run_name="__main__", alter_sys=True)
            else:
                sys.argv = list(argv)
                sys.path[0] = os.path.dirname(os.path.realpath(argv[0]))
                runpy.run_path(argv[0], run_name="__main__")
        finally:
            sys.modules["__main__"] = saved_main
        return 0

    def restore(self, ours, old_umask, threads):
        """Puts the interpreter back as it was: whether the output was written, and whether
        everything could be put back."""
        flushed = True
        for stream in {id(s): s for s in (sys.stdout, sys.stderr) + ours[1:]}.values():
            try:
                if not stream.closed:
                    stream.flush()
            except Exception:
                flushed = False
        for stream in ours:
            try:
                stream.close()  # the descriptors stay; nothing buffered is written later
            except Exception:
                pass
        null = os.open("/dev/null", os.O_RDWR)
        for target in range(3):
            os.dup2(null, target)
        os.close(null)
        sys.stdin, sys.stdout, sys.stderr = self.streams
        os.fchdir(self.home)
        os.umask(old_umask)
        os.environb.clear()
        os.environb.update(self.environ)
        sys.argv = self.argv
        sys.path[:] = self.path
        warnings.filters[:] = self.filters
        clean = True
        for s, handler in self.handlers.items():
            if signal.getsignal(s) is not handler:
                try:
                    signal.signal(s, handler)
                except (OSError, ValueError, TypeError):
                    clean = False
        # What a run imports is imported afresh by the next; but a run that loaded an installed
        # package (cryptography's Rust module can be loaded only once) keeps what it imported,
        # which joins the modules compared with what they were.
        loaded = set(sys.modules) - self.modules
        if any("-packages/" in (getattr(sys.modules[n], "__file__", None) or "") for n in loaded):
            self.modules |= loaded
        else:
            for name in loaded:
                del sys.modules[name]
        if set(threading.enumerate()) - threads or atexit._ncallbacks() != self.exits:
            clean = False
        try:
            os.waitpid(-1, os.WNOHANG)
            clean = False  # a child of the run is still there, or was left unwaited
        except ChildProcessError:
            pass
        return flushed, clean


def main():
    name, owner, ready = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind("\0" + name)
    listener.listen(16)
    owner_fd = os.pidfd_open(owner)
    wake_r, wake_w = os.pipe()
    end = os._exit  # a run's os._exit is not this

    def watchdog():
        # The server does not outlive its program, nor a run its launcher (killed while the run
        # hangs or loops), also in the middle of a run. Which launcher to follow comes through
        # the pipe, its end before the run's answer: the pipe is read before a launcher's end
        # is taken as such.
        launcher = None
        while True:
            fds = [owner_fd, wake_r] + ([launcher] if launcher is not None else [])
            ready = select.select(fds, [], [])[0]
            if owner_fd in ready:
                end(0)
            if wake_r in ready:
                pid = struct.unpack("<i", os.read(wake_r, 4))[0]
                if launcher is not None:
                    os.close(launcher)
                    launcher = None
                if pid > 0:
                    try:
                        launcher = os.pidfd_open(pid)
                    except ProcessLookupError:
                        end(0)
                continue
            if launcher is not None and launcher in ready:
                end(0)

    threading.Thread(target=watchdog, daemon=True).start()
    server = Server(lambda pid: os.write(wake_w, struct.pack("<i", pid)))
    os.close(ready)
    while True:
        conn, _ = listener.accept()
        with conn:
            if not server.serve(conn, listener):
                return


if __name__ == "__main__":
    main()
