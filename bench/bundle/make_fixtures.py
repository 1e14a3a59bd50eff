# Writes the archives bench/run bundle measures into the directory argv[1]:
#   many.qxr   4096 entries (qxr.json, app.json and 4094 small pages)
#   big.qxr    one 64 MiB deflated resource of mixed text
#   tree/      2000 files of 4 KiB in 40 directories
#   small.exe, sparse.exe   a 1 MiB payload behind 1 MiB and behind a 2 GiB sparse executable
#   packtree/  a project of 2000 files: 1500 small texts, 500 binaries up to 256 KiB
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
for i in range(2000):
    d = os.path.join(out, "tree", "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%04d.txt" % i), "wb") as f:
        f.write(bytes(rnd.randrange(256) for _ in range(64)) * 64)
payload = bytes(rnd.randrange(256) for _ in range(4096)) * 256
trailer = payload + len(payload).to_bytes(8, "little") + b"QX_APP_BUNDLE_V1"
with open(os.path.join(out, "small.exe"), "wb") as f:
    f.write(b"\x7fELF" + b"\0" * ((1 << 20) - 4))
    f.write(trailer)
with open(os.path.join(out, "sparse.exe"), "wb") as f:
    f.truncate(2 << 30)
    f.seek(2 << 30)
    f.write(trailer)
proj = os.path.join(out, "packtree")
os.makedirs(proj)
with open(os.path.join(proj, "app.json"), "w") as f:
    f.write('{"app":{"name":"bench"},"resources":["src/**","media/**"]}')
with open(os.path.join(proj, "index.html"), "w") as f:
    f.write("<h1>bench</h1>")
for i in range(1500):
    d = os.path.join(proj, "src", "m%02d" % (i % 30))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "t%04d.js" % i), "w") as f:
        f.write("".join("export const v%d = %d; // %s\n" % (k, rnd.randrange(10**6), rnd.choice(words)) for k in range(rnd.randrange(5, 80))))
for i in range(498):
    d = os.path.join(proj, "media", "b%02d" % (i % 10))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "x%03d.bin" % i), "wb") as f:
        f.write(os.urandom(rnd.randrange(1024, 256 * 1024)))
