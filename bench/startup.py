#!/usr/bin/env python3
"""Time from starting a program to its tunnel being up, in milliseconds.

  startup.py -e REGEX [-e REGEX]... -- CMD...

CMD is up when every REGEX has matched a line of its output (stdout and
stderr). Prints the milliseconds (or "NA" after 20 s), then stops CMD and
whatever it started (CMD runs in a process group of its own).
"""
import os
import re
import signal
import subprocess
import sys
import time


def main():
    args = sys.argv[1:]
    patterns = []
    while args and args[0] == '-e':
        patterns.append(re.compile(args[1].encode()))
        args = args[2:]
    if not patterns or not args or args[0] != '--':
        sys.exit(__doc__)
    cmd = args[1:]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    up = None
    try:
        os.set_blocking(proc.stdout.fileno(), False)
        buf = b''
        while time.monotonic() - t0 < 20:
            try:
                chunk = os.read(proc.stdout.fileno(), 65536)
            except BlockingIOError:
                time.sleep(0.0005)
                continue
            if not chunk:
                break
            buf += chunk
            if all(p.search(buf) for p in patterns):
                up = time.monotonic()
                break
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    print('NA' if up is None else f'{(up - t0) * 1000:.1f}')


if __name__ == '__main__':
    main()
