#!/usr/bin/env python3
"""Idle connections for the memory case. Bounded in time; stops by itself.

  hold.py server PORT STATUS MAXSECS
      accept every connection on 127.0.0.1:PORT and keep it open, writing the
      number of open connections to the file STATUS whenever it changes
  hold.py client PORT N HOLDSECS STATUS
      open N connections to 127.0.0.1:PORT, wait (at most 60 s) until STATUS
      says the local service holds all of them, create STATUS.ready, keep
      them open HOLDSECS, then close them all (to HOLD_HOST when set, for
      another loopback address)
"""
import os
import selectors
import socket
import sys
import time


def write_status(path, n):
    with open(path + '.tmp', 'w') as f:
        f.write(str(n))
    import os
    os.replace(path + '.tmp', path)


def server(port, status, maxsecs):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(('127.0.0.1', port))
    ls.listen(4096)
    ls.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(ls, selectors.EVENT_READ)
    conns, last, end = set(), -1, time.monotonic() + maxsecs
    while time.monotonic() < end:
        for key, _ in sel.select(0.2):
            if key.fileobj is ls:
                while True:
                    try:
                        c, _ = ls.accept()
                    except BlockingIOError:
                        break
                    c.setblocking(False)
                    conns.add(c)
                    sel.register(c, selectors.EVENT_READ)
            else:
                c = key.fileobj
                try:
                    data = c.recv(65536)
                except OSError:
                    data = b''
                if not data:
                    sel.unregister(c)
                    c.close()
                    conns.discard(c)
        if len(conns) != last:
            last = len(conns)
            write_status(status, last)


def held(status):
    try:
        with open(status) as f:
            return int(f.read() or 0)
    except (OSError, ValueError):
        return 0


def client(port, n, holdsecs, status):
    t0 = time.monotonic()
    socks = []
    for i in range(n):
        socks.append(socket.create_connection((os.environ.get('HOLD_HOST', '127.0.0.1'), port), timeout=10))
        if i % 100 == 99:
            time.sleep(0.02)
    print(f'opened {n} connections in {time.monotonic() - t0:.2f}s', flush=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and held(status) < n:
        time.sleep(0.05)
    print(f'local service holds {held(status)} after {time.monotonic() - t0:.2f}s', flush=True)
    open(status + '.ready', 'w').close()
    time.sleep(holdsecs)
    for s in socks:
        s.close()
    print('closed', flush=True)


if __name__ == '__main__':
    if sys.argv[1] == 'server':
        server(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
    else:
        client(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5])
