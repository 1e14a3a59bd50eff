#!/usr/bin/env python3
"""Writes the .qxs packages of the ext command tests into a directory, zipped
by python3's zipfile (a second, independent ZIP writer)."""
import json
import sys
import zipfile


def manifest(name, **changes):
    m = {"format": "qxs", "format_version": 1, "name": name, "version": "1.0.0",
         "description": name + " extension", "author": "", "kind": "qx", "abi": "qxs-qx-1",
         "qx_min_version": "1.1.3", "api_version": 1, "entry": "src/lib.qx",
         "bindings": "bindings.json", "permissions": [],
         "limits": {"max_args_bytes": 16777216, "max_result_bytes": 16777216}}
    m.update(changes)
    return json.dumps(m, indent=4) + "\n"


DEMO_BINDINGS = {
    "api_version": 1,
    "functions": [{"name": "demo", "id": 1, "params": [{"name": "value", "type": "int"}], "returns": "Demo"}],
    "objects": [{"name": "Demo", "type_id": 1, "methods": [
        {"name": "add", "id": 2, "params": [{"name": "value", "type": "int"}], "returns": "Demo"},
        {"name": "value", "id": 3, "returns": "int"},
        {"name": "close", "id": 4, "returns": "bool", "lifecycle": "dispose"}]}]}

DEMO_SOURCE = """class Demo {
    value_num: 0
    new(value) {
        this.value_num = value
        return this
    }
    pub add(value) {
        this.value_num = this.value_num + value
        return this
    }
    pub value() {
        return this.value_num
    }
    pub close() {
        return true
    }
}

fn demo(value) {
    return Demo::new(value)
}
"""

FILES_BINDINGS = {
    "api_version": 1,
    "functions": [
        {"name": "open", "id": 1, "params": [{"name": "path", "type": "string", "role": "path_read"}],
         "returns": "bytes"},
        {"name": "ping", "id": 2, "returns": "null"}]}


def package(path, files, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as z:
        for name, data in files:
            z.writestr(name, data)


def main(out):
    package(out + "/demo.qxs", [("manifest.json", manifest("demo")),
                                ("bindings.json", json.dumps(DEMO_BINDINGS, indent=4) + "\n"),
                                ("src/lib.qx", DEMO_SOURCE)])
    package(out + "/files.qxs", [("manifest.json", manifest("files", permissions=["net", "fs_read"])),
                                 ("bindings.json", json.dumps(FILES_BINDINGS)),
                                 ("src/lib.qx", "fn open(path) { return bytes(path) }\nfn ping() { return null }\n"),
                                 ("docs/readme.md", "files")], zipfile.ZIP_STORED)
    package(out + "/writer.qxs", [("manifest.json", manifest("writer", permissions=["fs_write"])),
                                  ("bindings.json",
                                   json.dumps({"api_version": 1, "functions": [FILES_BINDINGS["functions"][1]]})),
                                  ("src/lib.qx", "fn ping() { return null }\n")])
    package(out + "/evil.qxs", [("manifest.json", manifest("evil")), ("../evil.qx", "x")])
    package(out + "/shared.qxs", [("manifest.json", manifest("shared", runtime={"mode": "shared"})),
                                  ("bindings.json", "{}"), ("src/lib.qx", "")])
    with open(out + "/bad.qxs", "wb") as f:
        f.write(b"PK\x03\x04 this is not a zip archive")


if __name__ == "__main__":
    main(sys.argv[1])
