/*
 * Flattens the bindings of the loaded packages into lookup tables, consuming the package list as
 * it goes. Each package's functions go in first, then its object types with their methods, then
 * its module record. The first conflict returns an error and drops everything gathered so far.
 */
#include "extensions/registry.h"

#include <unordered_set>

namespace qx {

// The comparison is exact and case-sensitive: `Math` is refused, `math` is not. The length is also
// part of the header's declaration, so a new name changes both.
const std::array<std::string_view, 53> kReservedExtensionNames = {
    "envs",   "env",     "has_envs",  "has_env",     "pause",        "assert",  "echo",     "eval",
    "exit",   "include", "include_once", "cur_dir",  "cur_file",     "cur_root", "bool",    "type",
    "call",   "task",    "task_all",  "task_race",   "set_timeout",  "set_interval", "number", "string",
    "float",  "int",     "array",     "object",      "json",         "regex",   "is_empty", "is_null",
    "sleep",  "rand",    "date",      "base64",      "bytes",        "fs",      "html",     "crypto",
    "url",    "path",    "QX",        "Math",        "ffi",          "md5",     "modbus",   "mysql",
    "net",    "process", "reqwest",   "device",      "JSON_PRETTY",
};

Result<ExtensionRegistry> build_extension_registry(std::vector<ExtensionPackage> packages) {
  const std::unordered_set<std::string_view> reserved(kReservedExtensionNames.begin(), kReservedExtensionNames.end());
  ExtensionRegistry reg;
  reg.modules.reserve(packages.size());
  for (size_t index = 0; index < packages.size(); ++index) {
    ExtensionPackage& pkg = packages[index];
    const std::string& ext = pkg.manifest.name;
    for (BindingFunction& f : pkg.bindings.functions) {
      if (reserved.count(f.name)) return err("Extension `" + ext + "` entry `" + f.name + "` conflicts with a reserved name");
      // Tested before the insert because `emplace` would silently keep the earlier entry.
      if (reg.entries.count(f.name))
        return err("Extension entry `" + f.name + "` has already been registered by another extension");
      std::string name = f.name;
      reg.entries.emplace(std::move(name),
                          ExtensionEntry{f.name, std::move(f.params), std::move(f.returns), index, f.id});
    }
    for (BindingObject& o : pkg.bindings.objects) {
      // The package index is part of the key, so type 1 of packages 0 and 1 gives {0,1} and {1,1},
      // which do not clash.
      const ObjectTypeKey key{index, o.type_id};
      if (reg.object_types.count(key))
        return err("Extension `" + ext + "` has a duplicate object type_id `" + std::to_string(o.type_id) + "`");
      std::vector<ExtensionMethod> methods;
      methods.reserve(o.methods.size());
      for (BindingMethod& m : o.methods)
        methods.push_back({std::move(m.name), std::move(m.params), std::move(m.returns), index, o.type_id, m.id,
                           m.lifecycle});
      reg.object_types.emplace(key, ExtensionObjectType{std::move(o.name), std::move(methods), index, o.type_id});
    }
    // Runs once per package, so a module's position equals its `index`; calls look modules up by
    // that position.
    reg.modules.push_back({pkg.manifest.name, pkg.manifest.version, pkg.path, index, pkg.manifest.kind});
  }
  return reg;
}

}  // namespace qx
