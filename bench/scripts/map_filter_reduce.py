# map_filter_reduce: a 1M-element list mapped, filtered and folded with
# lambda callbacks, three rounds.
import functools

def run(n):
    a = list(range(n))
    total = kept = 0
    for rnd in range(3):
        m = list(map(lambda x: x * 3 + rnd, a))
        f = list(filter(lambda x: x % 2 == 0, m))
        kept += len(f)
        total = (total + functools.reduce(lambda acc, x: (acc + x) % 1000000007, f, 0)) % 1000000007
    return "map_filter_reduce %d %d" % (kept, total)

print(run(1000000))
