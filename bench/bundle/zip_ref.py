# The Python reference of bench/bundle/bundle_ops.cpp: the same operations
# with the standard zipfile module, timed inside the interpreter.
import os, sys, time, zipfile

mode, path = sys.argv[1], sys.argv[2]
if mode == "open":
    repeat = int(sys.argv[3])
    t0 = time.perf_counter()
    for _ in range(repeat):
        zipfile.ZipFile(path).infolist()
    print("%.6f" % ((time.perf_counter() - t0) / repeat))
elif mode == "read":
    z = zipfile.ZipFile(path)
    best, n = 1e9, 0
    for _ in range(int(sys.argv[4])):
        t0 = time.perf_counter()
        n = len(z.read(sys.argv[3]))
        best = min(best, time.perf_counter() - t0)
    print("%.1f" % (n / best / 1e6))
elif mode == "small":
    z = zipfile.ZipFile(path)
    names = [i.filename for i in z.infolist() if not i.is_dir() and i.filename != "qxr.json"]
    t0 = time.perf_counter()
    for n in names:
        z.read(n)
    print("%.0f" % (len(names) / (time.perf_counter() - t0)))
elif mode == "vfs-read":
    names = []
    for d, _, files in os.walk(path):
        names += [os.path.join(d, f) for f in files]
    repeat = int(sys.argv[3])
    t0 = time.perf_counter()
    for _ in range(repeat):
        for n in names:
            with open(n, "rb") as f:
                f.read()
    print("%.0f" % (len(names) * repeat / (time.perf_counter() - t0)))
elif mode == "vfs-list":
    repeat = int(sys.argv[3])
    t0 = time.perf_counter()
    for _ in range(repeat):
        root = os.path.realpath(path)
        out = []
        for d, _, files in os.walk(root):
            for f in files:
                out.append(os.path.relpath(os.path.realpath(os.path.join(d, f)), root))
        out.sort()
    print("%.6f" % ((time.perf_counter() - t0) / repeat))
elif mode == "pack":
    # The tree at `path` into argv[3], deflate level 6, as zip -r would.
    with zipfile.ZipFile(sys.argv[3], "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for d, dirs, files in os.walk(path):
            dirs.sort()
            for f in sorted(files):
                full = os.path.join(d, f)
                z.write(full, os.path.relpath(full, path))
