# regex_scan: 100k log-like lines tested, scanned for numbers and rewritten
# with a named-group replacement.
import re

def run(n):
    line_re = re.compile(r"^(?P<user>[a-z]+)-(?P<id>[0-9]+) ")
    num_re = re.compile(r"[0-9]+")
    hits = found = size = 0
    for i in range(n):
        s = "usera-" + str(i) + " took " + str(i % 977) + "ms at " + str(i * 13 % 10000)
        if line_re.search(s):
            hits += 1
        found += len(num_re.findall(s))
        size += len(line_re.sub(r"\g<id>:\g<user> ", s, count=1))
    return "regex_scan %d %d %d" % (hits, found, size)

print(run(100000))
