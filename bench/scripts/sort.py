# sort: append 1M pseudo-random ints (Park-Miller generator) to a list,
# sort them with a comparator function, then fold the sorted order into a hash.
import functools

def run(n):
    a = []
    x = 42
    for i in range(n):
        x = x * 16807 % 2147483647
        a.append(x)
    a.sort(key=functools.cmp_to_key(lambda p, q: p - q))
    h = 0
    for v in a:
        h = (h * 31 + v) % 1000000007
    return "sort %d %d %d %d" % (len(a), a[0], a[n - 1], h)

print(run(1000000))
