# sort_text: 1M pseudo-random ints (Park-Miller generator, some negative)
# sorted by their decimal text, then the order folded into a hash.
def run(n):
    a = []
    x = 42
    for i in range(n):
        x = x * 16807 % 2147483647
        a.append(-x if x % 3 == 0 else x)
    a.sort(key=str)
    h = 0
    for v in a:
        h = (h * 31 + v + 2147483647) % 1000000007
    return "sort_text %d %d %d %d" % (len(a), a[0], a[n - 1], h)

print(run(1000000))
