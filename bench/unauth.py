#!/usr/bin/env python3
"""Unauthenticated connections held on holvod's tunnel port.

  unauth.py HOSTPORT N HOLDSECS READY
      opens N TLS connections, each from one of several loopback source
      addresses (127.0.0.2 and up, 100 connections each, below holvod's
      per-address bound), and on each sends only the 8-byte length of a
      1 MiB frame; once all are up it creates the file READY, holds them
      HOLDSECS and closes them. Prints how many were up, and how many
      holvod had closed by the end.
"""
import asyncio
import ssl
import sys

PER_ADDRESS = 100


async def one(host, port, i, ctx, up, held):
    src = '127.0.%d.%d' % (2 + i // PER_ADDRESS // 250, 2 + (i // PER_ADDRESS) % 250)
    try:
        r, w = await asyncio.wait_for(
            asyncio.open_connection(host, port, ssl=ctx, local_addr=(src, 0), server_hostname='localhost'), 30)
    except Exception:  # noqa: BLE001
        return
    w.write((1 << 20).to_bytes(8, 'little'))
    await w.drain()
    up.append(1)
    await held.wait()
    closed = r.at_eof() or w.is_closing()
    w.close()
    return closed


async def main():
    addr, n, hold, ready = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    host, port = addr.rsplit(':', 1)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    up, held = [], asyncio.Event()
    tasks = [asyncio.create_task(one(host, int(port), i, ctx, up, held)) for i in range(n)]
    while len(up) < n and not all(t.done() for t in tasks):
        await asyncio.sleep(0.1)
    open(ready, 'w').write(str(len(up)))
    await asyncio.sleep(hold)
    held.set()
    results = await asyncio.gather(*tasks)
    print('up %d closed-by-server %d' % (len(up), sum(1 for c in results if c)))


asyncio.run(main())
