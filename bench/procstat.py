#!/usr/bin/env python3
"""CPU time and memory of process trees, read from /proc.

  procstat.py cpu PID...        user+system seconds of each PID's tree, one line each
                                (children already reaped count through the parent's
                                cutime/cstime)
  procstat.py rss PID...        "MEM HWM" in KiB of each tree, one line each: MEM is the
                                sum of VmRSS, HWM the sum of each process's VmHWM. A PID
                                written PID:pss sums Pss instead of VmRSS, so that pages
                                that forked children share are counted once.
  procstat.py peak OUT SECS PID...
                                sample the trees every SECS until SIGTERM or until all
                                roots are gone, then write "PEAK_RSS HWM" in KiB per PID
                                to OUT, PEAK_RSS being the largest sampled MEM (as above)
"""
import os
import signal
import sys
import time

TICK = os.sysconf('SC_CLK_TCK')


def children_map():
    ch = {}
    for d in os.listdir('/proc'):
        if not d.isdigit():
            continue
        try:
            with open(f'/proc/{d}/stat') as f:
                ppid = int(f.read().rsplit(')', 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        ch.setdefault(ppid, []).append(int(d))
    return ch


def tree(root, ch):
    todo, seen = [root], []
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += ch.get(p, [])
    return seen


def cpu(pid):
    try:
        with open(f'/proc/{pid}/stat') as f:
            fields = f.read().rsplit(')', 1)[1].split()
    except OSError:
        return 0.0
    # after the command name: state is field 0, utime 11, stime 12, cutime 13, cstime 14
    return sum(int(x) for x in fields[11:15]) / TICK


def mem(pid):
    rss = hwm = 0
    try:
        with open(f'/proc/{pid}/status') as f:
            for line in f:
                if line.startswith('VmRSS:'):
                    rss = int(line.split()[1])
                elif line.startswith('VmHWM:'):
                    hwm = int(line.split()[1])
    except OSError:
        pass
    return rss, hwm


def pss(pid):
    try:
        with open(f'/proc/{pid}/smaps_rollup') as f:
            for line in f:
                if line.startswith('Pss:'):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_mem(target, ch):
    root, _, kind = target.partition(':')
    procs = tree(int(root), ch)
    rss = hwm = 0
    for p in procs:
        r, h = mem(p)
        rss += r
        hwm += h
    if kind == 'pss':
        rss = sum(pss(p) for p in procs)
    return rss, hwm


def main():
    cmd = sys.argv[1]
    if cmd == 'cpu':
        ch = children_map()
        for root in map(int, sys.argv[2:]):
            print(f'{sum(cpu(p) for p in tree(root, ch)):.2f}')
    elif cmd == 'rss':
        ch = children_map()
        for target in sys.argv[2:]:
            print('%d %d' % tree_mem(target, ch))
    elif cmd == 'peak':
        out, every, roots = sys.argv[2], float(sys.argv[3]), sys.argv[4:]
        peak = {r: 0 for r in roots}
        hwm = {r: 0 for r in roots}
        stop = []
        signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
        deadline = time.monotonic() + 3600
        while not stop and time.monotonic() < deadline:
            ch = children_map()
            alive = False
            for r in roots:
                if os.path.exists(f"/proc/{r.split(':')[0]}"):
                    alive = True
                    rss, h = tree_mem(r, ch)
                    peak[r] = max(peak[r], rss)
                    hwm[r] = max(hwm[r], h)
            if not alive:
                break
            time.sleep(every)
        with open(out, 'w') as f:
            for r in roots:
                f.write(f'{peak[r]} {hwm[r]}\n')
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
