#!/usr/bin/env python3
"""Figures out of one raw measurement file, printed as blank-separated numbers.

  parse.py iperf FILE   Gbit/s (receiver side, all streams) and bytes received
  parse.py wrk FILE     requests/s, p50 ms, p99 ms, MB/s, errors (socket errors plus non-2xx/3xx),
                        requests completed
  parse.py ttfb FILE    median ms, p99 ms, failed  (FILE: lines "CODE TIME_STARTTRANSFER")
Prints NA for a figure the file does not have.
"""
import json
import re
import statistics
import sys


def iperf(path):
    try:
        with open(path) as f:
            d = json.load(f)
        s = d['end']['sum_received']
        return [f"{s['bits_per_second'] / 1e9:.3f}", str(int(s['bytes']))]
    except (OSError, ValueError, KeyError):
        return ['NA', 'NA']


def ms(text):
    m = re.match(r'([\d.]+)(us|ms|s|m)$', text)
    n, unit = float(m.group(1)), m.group(2)
    return n * {'us': 1e-3, 'ms': 1, 's': 1e3, 'm': 6e4}[unit]


def wrk(path):
    with open(path, errors='replace') as f:
        txt = f.read()
    out = []
    m = re.search(r'Requests/sec:\s+([\d.]+)', txt)
    out.append(f'{float(m.group(1)):.1f}' if m else 'NA')
    for pct in ('50', '99'):
        m = re.search(r'^\s+%s(?:\.000)?%%\s+(\S+)' % pct, txt, re.M)
        out.append(f'{ms(m.group(1)):.3f}' if m else 'NA')
    m = re.search(r'Transfer/sec:\s+([\d.]+)(\w+)', txt)
    mult = {'B': 1e-6, 'KB': 1.024e-3, 'MB': 1.048576, 'GB': 1073.741824}
    out.append(f'{float(m.group(1)) * mult.get(m.group(2), float("nan")):.1f}' if m else 'NA')
    err = 0
    m = re.search(r'Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)', txt)
    if m:
        err += sum(int(x) for x in m.groups())
    m = re.search(r'Non-2xx or 3xx responses: (\d+)', txt)
    if m:
        err += int(m.group(1))
    out.append(str(err))
    m = re.search(r'(\d+) requests in ', txt)
    out.append(m.group(1) if m else 'NA')
    return out


def ttfb(path):
    rows = [line.split() for line in open(path) if line.strip()]
    ok = sorted(float(r[1]) * 1000 for r in rows if len(r) == 2 and r[0] == '200')
    if not ok:
        return ['NA', 'NA', str(len(rows))]
    p99 = ok[min(len(ok) - 1, int(round(0.99 * (len(ok) - 1))))]
    return [f'{statistics.median(ok):.3f}', f'{p99:.3f}', str(len(rows) - len(ok))]


if __name__ == '__main__':
    kind, path = sys.argv[1], sys.argv[2]
    print(' '.join({'iperf': iperf, 'wrk': wrk, 'ttfb': ttfb}[kind](path)))
