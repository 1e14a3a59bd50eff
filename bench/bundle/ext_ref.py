# The python3 reference of bench/bundle/ext_ops.cpp, and the fixtures of both.
#   ext_ref.py make DIR                       pkg256.qxs, manifest.json, bindings.json (128/128)
#   ext_ref.py package FILE REPEAT            zipfile opens and reads the three used entries
#   ext_ref.py descriptors MANIFEST BINDINGS REPEAT   json.loads MB/s of both texts
import json, os, sys, time, zipfile


def make(d):
    manifest = {"format": "qxs", "format_version": 1, "name": "bench", "version": "1.0.0",
                "description": "bench extension", "author": "", "kind": "qx", "abi": "qxs-qx-1",
                "qx_min_version": "1.1.3", "api_version": 1, "entry": "src/lib.qx",
                "bindings": "bindings.json", "permissions": ["fs_read"],
                "limits": {"max_args_bytes": 16777216, "max_result_bytes": 16777216}}
    param = lambda n, t="int": {"name": n, "type": t}
    functions = [{"name": "fn_%d" % i, "id": i + 1, "params": [param("value"), param("path", "string")],
                  "returns": "Obj%d" % (i % 128)} for i in range(128)]
    objects = [{"name": "Obj%d" % i, "type_id": i + 1, "methods": [
        {"name": "add", "id": 1000 + 2 * i, "params": [param("value")], "returns": "Obj%d" % i},
        {"name": "close", "id": 1001 + 2 * i, "returns": "bool", "lifecycle": "dispose"}]} for i in range(128)]
    bindings = {"api_version": 1, "functions": functions, "objects": objects}
    mtext, btext = json.dumps(manifest, indent=4), json.dumps(bindings, indent=4)
    open(os.path.join(d, "manifest.json"), "w").write(mtext)
    open(os.path.join(d, "bindings.json"), "w").write(btext)
    # The package holds the template's bindings: its figure is the reader's
    # listing and three reads; the large bindings are timed on their own.
    small = {"api_version": 1, "functions": functions[:1], "objects": objects[:1]}
    with zipfile.ZipFile(os.path.join(d, "pkg256.qxs"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", mtext)
        z.writestr("bindings.json", json.dumps(small, indent=4))
        z.writestr("src/lib.qx", "fn fn_0(value, path) { return value }\n" * 200)
        for i in range(253):
            z.writestr("assets/file_%03d.txt" % i, "asset %d\n" % i * 20)


mode = sys.argv[1]
if mode == "make":
    make(sys.argv[2])
elif mode == "package":
    best = 1e9
    for _ in range(int(sys.argv[3])):
        t0 = time.perf_counter()
        with zipfile.ZipFile(sys.argv[2]) as z:
            z.infolist()
            for name in ("manifest.json", "bindings.json", "src/lib.qx"):
                z.read(name).decode("utf-8")
        best = min(best, time.perf_counter() - t0)
    print("%.6f" % best)
elif mode == "descriptors":
    mtext, btext = open(sys.argv[2]).read(), open(sys.argv[3]).read()
    repeat = int(sys.argv[4])
    t0 = time.perf_counter()
    for _ in range(repeat):
        json.loads(mtext)
        json.loads(btext)
    print("%.1f" % ((len(mtext) + len(btext)) * repeat / (time.perf_counter() - t0) / 1e6))
