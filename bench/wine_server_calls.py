#!/usr/bin/env python3
"""Counts the wineserver requests each process made, from a WINEDEBUG=+server
trace: under Wine every pipe operation, completion and process query is such
a round trip, so calls per request explain a row-1 ratio the way instruction
counts explain a native one.

    wine_server_calls.py TRACE LABEL=PID=REQUESTS ...

PID is the decimal process id the benchmark printed (service_bench.exe says
"... is process N" on standard error); REQUESTS the pings that process
served. Prints calls per request and the calls that make the difference."""
import collections
import re
import sys

REQUEST = re.compile(r'^([0-9a-f]{4}): ([a-z_]+)\((?!\) =)(.*)')
FIRST_THREAD = re.compile(r'^([0-9a-f]{4}): init_first_thread\(\) = 0 \{ pid=([0-9a-f]{4})')
NEW_THREAD = re.compile(r'^([0-9a-f]{4}): new_thread\(\) = 0 \{ tid=([0-9a-f]{4})')


def count(trace):
    owner = {}  # thread id -> process id (hex, as the trace writes them)
    creates_own_thread = {}
    calls = collections.defaultdict(collections.Counter)
    with open(trace, errors='replace') as lines:
        for line in lines:
            match = FIRST_THREAD.match(line)
            if match:
                owner[match.group(1)] = match.group(2)
                continue
            match = NEW_THREAD.match(line)
            if match:
                if creates_own_thread.get(match.group(1)):
                    owner[match.group(2)] = owner.get(match.group(1), '?')
                continue
            match = REQUEST.match(line)
            if match:
                thread, name, arguments = match.groups()
                if name == 'new_thread':  # a thread of the caller's own process
                    creates_own_thread[thread] = 'process=ffff' in arguments
                calls[owner.get(thread, '?')][name] += 1
    return calls


def main():
    calls = count(sys.argv[1])
    for spec in sys.argv[2:]:
        label, pid, requests = spec.split('=')
        per_process = calls['%04x' % int(pid)]
        requests = int(requests)
        print('%-28s %7d calls, %6.1f per request' % (label, sum(per_process.values()),
                                                      sum(per_process.values()) / requests))
        for name, number in per_process.most_common(14):
            print('    %-26s %6.2f per request' % (name, number / requests))


if __name__ == '__main__':
    main()
