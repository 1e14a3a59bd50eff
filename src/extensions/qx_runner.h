#pragma once
// The runner of an extension written in QX: at load, a check that the source
// is a pure library (functions, classes, literal constants), that it has every
// function, class and public method the bindings promise with the same
// parameter counts, and that it compiles. Nothing of it runs at load time.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "extensions/package.h"
#include "value/result.h"

namespace qx {

struct QxRuntimeKey {
  std::string package_path;
  std::string entry_path;
  uint64_t module_index = 0;
  uint64_t source_hash = 0;
  uint16_t capabilities = 0;  // the machine's mask (QxRunner::capabilities)
  size_t hash = 0;  // of the five fields, made once per runner: calls look the key up each time
  bool operator==(const QxRuntimeKey&) const = default;
};

struct QxObjectDecl {
  std::string name;
  uint32_t type_id = 0;
};

struct QxRunner {
  std::string name;
  std::string project_dir;
  std::string package_path;  // the extension's own: its include root
  std::string source_path;  // "{package}!{entry}": syntax and compile messages name it
  std::string source;
  QxRuntimeKey key;
  std::unordered_map<uint32_t, std::string> functions;  // call id -> function name
  std::unordered_map<std::string, QxObjectDecl> objects;
  uint64_t module_id = 0;
  uint16_t capabilities = 0;  // what the manifest's permissions grant its machine

  static Result<QxRunner> load(uint64_t module_index, std::string_view project_dir, const ExtensionPackage& package);
};

}  // namespace qx
