#!/usr/bin/env python3
"""Keep-alive visitors held at once through an http tunnel.

  visitors.py HOSTPORT HOST N SECONDS
      opens N keep-alive connections to HOSTPORT (naming HOST), and on each
      sends a GET about once a second for SECONDS; prints one line of JSON:
      connections opened, requests answered, errors, and latency p50/p99
      in milliseconds. Every wait is bounded (10 s).
"""
import asyncio
import json
import random
import sys
import time

TIMEOUT = 10


async def visitor(addr, host, until, lat, errs, opened):
    h, p = addr.rsplit(':', 1)
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection(h, int(p)), TIMEOUT)
    except Exception as e:  # noqa: BLE001 - every failure counts as an error
        errs.append('connect: ' + type(e).__name__)
        return
    opened.append(1)
    req = ('GET / HTTP/1.1\r\nHost: %s\r\n\r\n' % host).encode()
    await asyncio.sleep(random.random())  # spread the requests over the second
    try:
        while time.monotonic() < until:
            t0 = time.monotonic()
            w.write(req)
            head = await asyncio.wait_for(r.readuntil(b'\r\n\r\n'), TIMEOUT)
            length = 0
            for line in head.split(b'\r\n'):
                if line.lower().startswith(b'content-length:'):
                    length = int(line.split(b':')[1])
            await asyncio.wait_for(r.readexactly(length), TIMEOUT)
            if not head.startswith(b'HTTP/1.1 200'):
                errs.append('status ' + head[:12].decode(errors='replace'))
            else:
                lat.append(time.monotonic() - t0)
            await asyncio.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
    except Exception as e:  # noqa: BLE001
        errs.append('request: ' + type(e).__name__)
    finally:
        w.close()


async def main():
    addr, host, n, secs = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    lat, errs, opened = [], [], []
    until = time.monotonic() + secs
    tasks = []
    for i in range(n):
        tasks.append(asyncio.create_task(visitor(addr, host, until, lat, errs, opened)))
        if i % 200 == 199:
            await asyncio.sleep(0.05)  # a ramp, not a SYN flood
    await asyncio.gather(*tasks)
    lat.sort()
    pick = lambda q: round(1000 * lat[min(len(lat) - 1, int(q * len(lat)))], 1) if lat else None
    kinds = {}
    for e in errs:
        kinds[e] = kinds.get(e, 0) + 1
    print(json.dumps({'connections': len(opened), 'answered': len(lat), 'errors': len(errs),
                      'error_kinds': kinds, 'p50_ms': pick(0.5), 'p99_ms': pick(0.99)}))


asyncio.run(main())
