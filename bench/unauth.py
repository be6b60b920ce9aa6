#!/usr/bin/env python3
"""Unauthenticated connections on holvod's tunnel port.

  unauth.py HOSTPORT N announce|silent
      opens N TLS connections (2,000 handshakes at a time), each from one
      of several loopback source addresses (127.0.0.2 and up, 100
      connections each, below holvod's per-address bound); on each it
      sends only the 8-byte length of a 1 MiB frame (announce) or nothing
      (silent), then waits (at most 15 s) for holvod to close it. Prints
      how many holvod closed, and how soon.
"""
import asyncio
import ssl
import sys
import time

PER_ADDRESS = 100
BOUND = 15


async def one(host, port, i, ctx, sem, announce):
    src = '127.0.%d.%d' % (2 + i // PER_ADDRESS // 250, 2 + (i // PER_ADDRESS) % 250)
    try:
        async with sem:
            r, w = await asyncio.wait_for(
                asyncio.open_connection(host, port, ssl=ctx, local_addr=(src, 0), server_hostname='localhost'),
                BOUND)
    except Exception:  # noqa: BLE001 - a refused or failed handshake
        return None
    if announce:
        w.write((1 << 20).to_bytes(8, 'little'))
    t0 = time.monotonic()
    try:
        await asyncio.wait_for(r.read(), BOUND)
        closed = time.monotonic() - t0
    except Exception:  # noqa: BLE001 - still open at the bound, or reset
        closed = None if not r.at_eof() else time.monotonic() - t0
    w.close()
    return closed


async def main():
    addr, n, announce = sys.argv[1], int(sys.argv[2]), sys.argv[3] == 'announce'
    host, port = addr.rsplit(':', 1)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    sem = asyncio.Semaphore(2000)  # handshakes in flight on this side
    results = await asyncio.gather(*(one(host, int(port), i, ctx, sem, announce) for i in range(n)))
    closed = [r for r in results if r is not None]
    slowest = max(closed) if closed else 0
    print('%s: %d of %d closed by holvod, the last after %.2f s' % (sys.argv[3], len(closed), n, slowest))


asyncio.run(main())
