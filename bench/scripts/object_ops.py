# object_ops: 200k keys inserted into a dict, each looked up five times,
# every tenth one overwritten, and the key count and a sum reported.
def run(n):
    o = {}
    for i in range(n):
        o["k" + str(i)] = i
    s = 0
    for rnd in range(5):
        for i in range(n):
            s = (s + o["k" + str(i)]) % 1000000007
    for i in range(0, n, 10):
        o["k" + str(i)] = 0
    zero = 0
    for i in range(n):
        if o["k" + str(i)] == 0:
            zero += 1
    return "object_ops %d %d %d" % (len(o), s, zero)

print(run(200000))
