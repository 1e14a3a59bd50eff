#pragma once
// `qx ext new <dir> [--kind qx|wasm]`: a new extension project from the
// built-in templates, complete enough to pass `ext check` as it stands (a
// wasm project once its module is built and copied).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/manifest.h"
#include "value/result.h"

namespace qx {

std::optional<std::string> ext_new(const std::vector<std::string>& args);
Result<ExtensionKind> parse_kind_arg(std::string_view text);
// demo -> Demo, my_ext2 -> MyExt2, a1_b -> A1B
std::string to_camel_case(std::string_view text);
// Refuses an existing path; the create itself is exclusive, so no race either.
Result<void> write_new_file(const std::string& path, std::string_view content);

// The template texts, by the extension name.
std::string manifest_template(std::string_view name, ExtensionKind kind);
std::string bindings_template(std::string_view name);
std::string cargo_toml_template(std::string_view name, std::string_view sdk_path);
// Where Cargo.toml points the SDK: QX_EXTENSION_SDK_PATH, else the build's default.
std::string extension_sdk_path();

}  // namespace qx
