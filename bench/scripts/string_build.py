# string_build: 300k short strings built by concatenation, upper-cased and padded,
# scanned for "=", joined with ";" and split again.
def run(n):
    parts = []
    total = 0
    for i in range(n):
        s = "key" + str(i) + "=" + str(i * 7 % 1000)
        s = s.upper().rjust(16, "*")
        total += len(s) + s.index("=")
        parts.append(s)
    joined = ";".join(parts)
    fields = joined.split(";")
    return "string_build %d %d %d" % (len(fields), len(joined), total)

print(run(300000))
