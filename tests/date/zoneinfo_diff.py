#!/usr/bin/env python3
"""Compares the date library (through tests/date/date_probe) with python3's
zoneinfo on the same tzdata: offsets and local fields of seeded random instants
from 1900 to 2100, and the verdicts (one instant, repeated, skipped) for local
times around every clock change of those years."""
import os
import random
import subprocess
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

ZONES = ["UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
         "America/Sao_Paulo", "Pacific/Apia", "Europe/Dublin", "Africa/Casablanca", "Asia/Tehran"]
INSTANTS_PER_ZONE = 1500
START = int(datetime(1900, 1, 1, tzinfo=timezone.utc).timestamp())
END = int(datetime(2100, 1, 1, tzinfo=timezone.utc).timestamp())
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)


def offset_at(zone, t):
    return int(datetime.fromtimestamp(t, zone).utcoffset().total_seconds())


def transitions(zone):
    """Instants where the offset changes, found by daily steps and bisection."""
    found = []
    step = 86400
    t, off = START, offset_at(zone, START)
    while t < END:
        u = min(t + step, END)
        o = offset_at(zone, u)
        if o != off:
            lo, hi = t, u
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if offset_at(zone, mid) == off:
                    lo = mid
                else:
                    hi = mid
            found.append((hi, off, o))
        t, off = u, o
    return found


def verdict(zone, local):
    """zoneinfo's instants for a naive local time: both folds, kept when they map back."""
    out = set()
    for fold in (0, 1):
        aware = local.replace(tzinfo=zone, fold=fold)
        t = int(aware.timestamp())
        if datetime.fromtimestamp(t, zone).replace(tzinfo=None) == local:
            out.add(t)
    return sorted(out)


def probe(exe, tz, requests):
    env = dict(os.environ, TZ=tz)
    r = subprocess.run([exe], input="".join(requests), capture_output=True, text=True, env=env, check=True)
    return r.stdout.splitlines()


def main():
    exe = sys.argv[1]
    rng = random.Random(20240305)
    failures = 0
    checked = 0
    for name in ZONES:
        zone = ZoneInfo(name)
        instants = [rng.randrange(START, END) for _ in range(INSTANTS_PER_ZONE)]
        changes = transitions(zone)
        instants += [t + d for t, _, _ in changes for d in (-1, 0)]
        requests = ["i %d\n" % t for t in instants]
        expected = []
        for t in instants:
            d = datetime.fromtimestamp(t, zone)
            iso = d.isocalendar()
            expected.append("%d %d %d %d %d %d %d %d %d %d %d" % (
                offset_at(zone, t), d.year, d.month, d.day, d.hour, d.minute, d.second,
                d.isoweekday(), iso[0], iso[1], d.timetuple().tm_yday))
        locals_ = []
        for t, before, after in changes:
            # Wall-clock times on both sides of the change, in and out of any gap or overlap.
            wall = datetime.fromtimestamp(t, timezone(timedelta(seconds=before))).replace(tzinfo=None)
            span = abs(after - before)
            for delta in sorted({-span - 60, -span, -span // 2, -1, 0, 1, span // 2, span - 1, span, span + 60}):
                locals_.append(wall + timedelta(seconds=delta))
        for local in locals_:
            requests.append("l %d %d %d %d %d %d\n" % (local.year, local.month, local.day,
                                                       local.hour, local.minute, local.second))
            v = verdict(zone, local)
            expected.append(" ".join([str(len(v))] + [str(x) for x in v]))
        answers = probe(exe, name, requests)
        if len(answers) != len(expected):
            print("%s: %d answers for %d requests" % (name, len(answers), len(expected)))
            return 1
        for req, got, want in zip(requests, answers, expected):
            checked += 1
            if got != want:
                failures += 1
                if failures <= 20:
                    print("%s: %s  got %s  want %s" % (name, req.strip(), got, want))
        print("%s: %d instants, %d clock changes" % (name, len(instants), len(changes)))
    print("%d checks, %d disagreements" % (checked, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
