#!/usr/bin/python3
"""Runs the demo script as `bash run-demo.sh | reader` would run in a terminal, then does what
Ctrl-C does there: the reader of the pipe goes away (its end is closed) and SIGINT reaches the
script's whole process group.

usage: demo_interrupted.py SCRIPT MARKER LINGER_SECONDS
  The script runs in its own session with the environment given (KW_DEMO_ROOT, KW_BUILD_DIR,
  KW_DEMO_NO_BUILD ...). Its output is read until a line holding MARKER, then for
  LINGER_SECONDS more; then the pipe is closed and SIGINT sent to the group.
Prints the output read, then a line "EXIT <code>" (the script's exit code; "EXIT timeout" when
it had not ended 90 seconds after the interrupt, "EXIT nomarker" when the marker never came).
"""
import os
import select
import signal
import subprocess
import sys
import time


def main():
    script, marker, linger = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3])
    r, w = os.pipe()
    demo = subprocess.Popen(["bash", script], stdin=subprocess.DEVNULL, stdout=w, start_new_session=True)
    os.close(w)
    out = b""
    seen_at = None
    deadline = time.monotonic() + 120
    while True:
        now = time.monotonic()
        if seen_at is not None and now >= seen_at + linger:
            break
        if now >= deadline:
            break
        ready, _, _ = select.select([r], [], [], 0.2)
        if ready:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            out += chunk
            if seen_at is None and marker in out:
                seen_at = time.monotonic()
    os.close(r)  # the reader is gone, as `tee` after Ctrl-C
    try:
        os.killpg(demo.pid, signal.SIGINT)
    except ProcessLookupError:
        pass
    try:
        code = str(demo.wait(timeout=90))
    except subprocess.TimeoutExpired:
        code = "timeout"
        os.killpg(demo.pid, signal.SIGKILL)
        demo.wait()
    sys.stdout.write(out.decode("utf-8", "replace"))
    print("EXIT", code if seen_at is not None else "nomarker")


if __name__ == "__main__":
    main()
