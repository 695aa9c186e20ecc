#!/usr/bin/env python3
"""Lists the GoogleTest tests that skipped in a CTest run, with their reasons.

    skipped-tests.py BUILD/Testing/Temporary/LastTest.log

Prints nothing when no test skipped.
"""
import re
import sys

TEST_START = re.compile(r'^\d+/\d+ Test: (.+)$')
RUN = re.compile(r'^\[ RUN      \] ')
SKIP_AT = re.compile(r'^(.+:\d+): Skipped$')
SKIPPED = re.compile(r'^\[  SKIPPED \] (\S+) \(\d+ ms\)$')
MARKER = re.compile(r'^\[[ =A-Z-]{10}\]')


def skipped(log):
    """(CTest test, GoogleTest test, reason) for every skipped test, in order."""
    found = []
    entry, reason, reading = None, None, False
    for line in log.splitlines():
        m = TEST_START.match(line)
        if m:
            entry, reason, reading = m.group(1), None, False
            continue
        if RUN.match(line):
            reason, reading = None, False
            continue
        m = SKIP_AT.match(line)
        if m:
            reason, reading = [], True
            continue
        m = SKIPPED.match(line)
        if m:
            text = ' / '.join(l.strip() for l in reason or [] if l.strip())
            found.append((entry, m.group(1), text or '(no reason given)'))
            reading = False
            continue
        if MARKER.match(line) or line == '<end of output>':
            reading = False
        elif reading:
            reason.append(line)
    return found


def main():
    with open(sys.argv[1], encoding='utf-8', errors='replace') as f:
        found = skipped(f.read())
    if not found:
        return
    print(f'\n{len(found)} test(s) skipped:')
    for entry, test, reason in found:
        where = '' if entry in (test, test.split('.')[0]) else f' [{entry}]'
        print(f'  {test}{where}: {reason}')


if __name__ == '__main__':
    main()
