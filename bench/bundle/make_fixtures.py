# Writes the archives bench/run bundle measures into the directory argv[1]:
#   many.qxr   4096 entries (qxr.json, app.json and 4094 small pages)
#   big.qxr    one 64 MiB deflated resource of mixed text
import json, os, random, sys, zipfile

out = sys.argv[1]
manifest = json.dumps({"format": "qxr", "format_version": 1, "qx_version": "1.1.3", "qx_min_version": "1.1.3"})
rnd = random.Random(7)
with zipfile.ZipFile(os.path.join(out, "many.qxr"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("qxr.json", manifest)
    z.writestr("app.json", '{"app":{"name":"bench"}}')
    for i in range(4094):
        body = "".join("<p>%d %s</p>\n" % (rnd.randrange(10**6), "x" * rnd.randrange(40)) for _ in range(20))
        z.writestr("pages/%02d/page%04d.html" % (i % 64, i), body)
words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randrange(2, 10)))) for _ in range(5000)]
chunks, size = [], 0
while size < 64 << 20:
    line = " ".join(rnd.choice(words) for _ in range(12)) + " %d\n" % rnd.randrange(10**9)
    chunks.append(line)
    size += len(line)
data = "".join(chunks)[: 64 << 20]
with zipfile.ZipFile(os.path.join(out, "big.qxr"), "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("qxr.json", manifest)
    z.writestr("app.json", "{}")
    z.writestr("big.txt", data)
