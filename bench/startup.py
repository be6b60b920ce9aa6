#!/usr/bin/env python3
"""Time from starting a program to its tunnel being up, in milliseconds.

  startup.py log REGEX CMD...     up when a line of CMD's output matches REGEX
  startup.py listen PORTS CMD...  up when every port of the comma-separated list
                                  listens on this machine (read from /proc/net/tcp,
                                  so no connection is made)

Prints the milliseconds (or "NA" after 20 s), then stops CMD (its process group).
"""
import os
import re
import signal
import subprocess
import sys
import time


def listening(ports):
    found = set()
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    parts = line.split()
                    if parts[3] == '0A':  # LISTEN
                        found.add(int(parts[1].rsplit(':', 1)[1], 16))
        except OSError:
            pass
    return all(p in found for p in ports)


def main():
    mode, arg, cmd = sys.argv[1], sys.argv[2], sys.argv[3:]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    up = None
    try:
        if mode == 'log':
            pattern = re.compile(arg.encode())
            os.set_blocking(proc.stdout.fileno(), False)
            buf = b''
            while time.monotonic() - t0 < 20 and up is None:
                try:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                except BlockingIOError:
                    chunk = None
                if chunk == b'':
                    break
                if chunk:
                    buf += chunk
                    if pattern.search(buf):
                        up = time.monotonic()
                else:
                    time.sleep(0.0005)
        else:
            ports = [int(p) for p in arg.split(',')]
            while time.monotonic() - t0 < 20 and proc.poll() is None:
                if listening(ports):
                    up = time.monotonic()
                    break
                time.sleep(0.0005)
    finally:
        # CMD runs in a session (and process group) of its own, made above:
        # stopping that group stops CMD and whatever it started.
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    print('NA' if up is None else f'{(up - t0) * 1000:.1f}')


if __name__ == '__main__':
    main()
