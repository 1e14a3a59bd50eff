/*
 * Reads manifest.json into an ExtensionManifest and refuses values outside the format's rules.
 * ExtensionManifest::parse works in two passes: the first turns the JSON into typed fields and the
 * second checks their values, so the checks can rely on each required field being present. Both
 * passes stop at the first error. The last check compares declared permissions with those of the
 * running process, so the same text can be accepted in one process and refused in another.
 */
#include "extensions/manifest.h"

#include <charconv>
#include <tuple>

#include "bundle/qxr.h"
#include "extensions/record_reader.h"
#include "value/json.h"
#include "value/json_record.h"
#include "vm/permissions.h"

namespace qx {

// One row ties the manifest's word to the process capability and to the flag it sets. Parsing and
// the capability check both walk this table, so a permission added here is covered by both; the
// array size has to grow with it.
const PermissionWord kPermissionWords[6] = {
    {"fs_read", Capability::Fs, &ExtensionPermissions::fs_read},
    {"fs_write", Capability::Fs, &ExtensionPermissions::fs_write},
    {"net", Capability::Net, &ExtensionPermissions::net},
    {"http", Capability::Http, &ExtensionPermissions::http},
    {"process", Capability::Process, &ExtensionPermissions::process},
    {"env", Capability::Env, &ExtensionPermissions::env},
};

std::string_view extension_kind_name(ExtensionKind kind) noexcept { return kind == ExtensionKind::Qx ? "qx" : "wasm"; }

// Each kind has exactly one ABI word, and validate_manifest refuses any other pairing.
std::string_view extension_kind_abi(ExtensionKind kind) noexcept {
  return kind == ExtensionKind::Qx ? "qxs-qx-1" : "qxs-wasi-1";
}

std::string_view runtime_mode_name(RuntimeMode mode) noexcept {
  return mode == RuntimeMode::ThreadLocal ? "thread_local" : "shared";
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é", bytes C3 A9, the
// first is counted and the second is not, giving 1. Length limits are therefore in characters, not
// bytes.
size_t char_count(std::string_view text) noexcept {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Accepts "my_ext2"; refuses "", "2ext", "my__ext" and "ext_". Starting the loop at 1 is what
// makes the look back at i - 1 valid.
bool is_snake_case(std::string_view text) noexcept {
  if (text.empty() || text[0] < 'a' || text[0] > 'z' || text.back() == '_') return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (text[i - 1] == '_') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

// Splits at each slash and tests the pieces. "src/main.qx" passes; "a//b" and "a/" fail on an
// empty piece, "a/../b" on "..", and "C:/x" on the colon. Only the text is examined, not the file
// system.
bool is_safe_relative_path(std::string_view text) noexcept {
  if (text.empty() || text[0] == '/' || text.find('\\') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('/', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find(':') != std::string_view::npos) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

namespace {

// Built by appending: GCC 12 warns falsely (-Wrestrict) on "`" + std::string(view).
std::string ticked(std::string_view text, std::string_view tail) {
  std::string s("`");
  s.append(text).append(tail);
  return s;
}

std::string not_three_part(std::string_view text) { return ticked(text, "` is not a three-part SemVer"); }

}  // namespace

// `part` is the number to read and `text` the whole version, which is there only for the messages.
// A lone "0" is fine, while "01" is refused for its leading zero.
Result<uint64_t> parse_semver_number(std::string_view part, std::string_view text) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return err(not_three_part(text));
  for (char c : part)
    if (c < '0' || c > '9') return err(not_three_part(text));
  uint64_t v = 0;
  const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
  // Only digits get this far, so the one failure left is overflow: 18446744073709551615 still
  // fits, one more does not.
  if (r.ec != std::errc()) return err(ticked(text, "` is not a valid SemVer number"));
  return v;
}

Result<Semver> parse_semver(std::string_view text) {
  // Everything from the first '-' or '+' is cut off, neither checked nor kept: "1.2.3-beta.1" is
  // parsed as "1.2.3".
  const std::string_view core = text.substr(0, text.find_first_of("-+"));
  std::string_view parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t end = core.find('.', start);
    if (end == std::string_view::npos) {
      // Running out of dots is right only for the third part: "1.2" ends at i = 1 and is refused.
      if (i != 2) return err(not_three_part(text));
      parts[i] = core.substr(start);
    } else {
      if (i == 2) return err(not_three_part(text));
      parts[i] = core.substr(start, end - start);
      start = end + 1;
    }
  }
  Semver v{};
  QX_TRY(major, parse_semver_number(parts[0], text));
  QX_TRY(minor, parse_semver_number(parts[1], text));
  QX_TRY(patch, parse_semver_number(parts[2], text));
  v.major = major, v.minor = minor, v.patch = patch;
  return v;
}

Result<void> check_semver_field(std::string_view label, std::string_view text) {
  auto r = parse_semver(text);
  if (!r.ok()) return err(std::string(label) + " " + r.error());
  return {};
}

namespace {

std::string too_long(std::string_view label, size_t max) {
  return std::string(label) + " length cannot exceed " + std::to_string(max) + " characters";
}

}  // namespace

// The limit is inclusive: 512 characters pass, 513 do not.
Result<void> check_max_length(std::string_view label, std::string_view text) {
  if (char_count(text) > 512) return err(too_long(label, 512));
  return {};
}

Result<void> check_relative_path_field(std::string_view label, std::string_view text) {
  if (char_count(text) > 256) return err(too_long(label, 256));
  if (!is_safe_relative_path(text))
    return err(std::string(label) + " `" + std::string(text) +
               "` must be a safe relative path and cannot contain empty segments, `.`, `..`, backslashes, absolute "
               "paths, or drive letters");
  return {};
}

// Zero is refused along with values above max, so none of the fields checked here can use 0 to
// mean unlimited or off.
Result<void> check_range_1_to_max_u64(std::string_view label, uint64_t value, uint64_t max) {
  if (value == 0 || value > max) return err(std::string(label) + " must be in the range 1..=" + std::to_string(max));
  return {};
}

// Widening to 64 bits loses nothing, so both widths share one test and one message.
Result<void> check_range_1_to_max(std::string_view label, uint32_t value, uint32_t max) {
  return check_range_1_to_max_u64(label, value, max);
}

// Asks the current process, not the manifest, whether the capability is allowed, and puts the
// extension and the permission in front of the reason.
Result<void> check_declared_permission(const ExtensionManifest& manifest, unsigned capability,
                                       std::string_view permission) {
  auto r = require_capability(capability);
  if (!r.ok())
    return err("Extension `" + manifest.name + "` declares `" + std::string(permission) +
               "` permission, but the current process permissions do not allow it: " + r.error());
  return {};
}

namespace {

Result<ExtensionPermissions> read_permissions(std::string_view text, const JsonValue* v) {
  ExtensionPermissions p;
  // A missing list is no error; it yields the default-constructed flags.
  if (!v) return p;
  if (!v->is_array()) return err(json_invalid_type(text, *v, "a sequence"));
  for (const JsonValue& item : v->items()) {
    if (!item.is_string()) return err(json_invalid_type(text, item, "a string"));
    const PermissionWord* word = nullptr;
    for (const PermissionWord& w : kPermissionWords)
      if (w.keyword == item.as_string()) word = &w;
    if (!word)
      return err(json_error_at(text, item.offset(),
                               "manifest.permissions contains unknown permission `" + item.as_string() + "`"));
    // The flag doubles as the record of words already seen: in ["net", "net"] the second item
    // finds it set, and the error points at that second item.
    if (p.*(word->flag))
      return err(json_error_at(text, item.offset(),
                               "manifest.permissions declares `" + item.as_string() + "` more than once"));
    p.*(word->flag) = true;
  }
  return p;
}

// An absent block gives the struct's own initial values. Those values are also passed to the field
// readers, so the defaults are kept in the struct and not repeated here.
Result<ExtensionLimits> read_limits(std::string_view text, const JsonValue* v) {
  ExtensionLimits l;
  if (!v) return l;
  QX_TRY(rec, read_strict_record(text, *v, "struct ExtensionLimits", {"max_args_bytes", "max_result_bytes"}));
  QX_TRY(args, json_field_u64(text, rec.get("max_args_bytes"), l.max_args_bytes));
  QX_TRY(result, json_field_u64(text, rec.get("max_result_bytes"), l.max_result_bytes));
  l.max_args_bytes = args, l.max_result_bytes = result;
  return l;
}

Result<ExtensionRuntime> read_runtime(std::string_view text, const JsonValue* v) {
  ExtensionRuntime r;
  if (!v) return r;
  QX_TRY(rec, read_strict_record(text, *v, "struct ExtensionRuntime",
                                 {"mode", "workers", "queue_limit", "call_timeout_ms", "idle_ttl_ms", "max_objects",
                                  "max_worker_objects", "max_inflight_calls"}));
  // The result is cast straight to RuntimeMode further down, so this word list has to stay in the
  // order of the enumerators.
  QX_TRY(mode, json_field_enum(text, rec.get("mode"), {"thread_local", "shared"}, 0));
  QX_TRY(workers, json_field_u32(text, rec.get("workers"), r.workers));
  QX_TRY(queue_limit, json_field_u32(text, rec.get("queue_limit"), r.queue_limit));
  QX_TRY(call_timeout, json_field_u64(text, rec.get("call_timeout_ms"), r.call_timeout_ms));
  QX_TRY(idle_ttl, json_field_u64(text, rec.get("idle_ttl_ms"), r.idle_ttl_ms));
  QX_TRY(max_objects, json_field_u32(text, rec.get("max_objects"), r.max_objects));
  QX_TRY(max_worker_objects, json_field_u32(text, rec.get("max_worker_objects"), r.max_worker_objects));
  QX_TRY(max_inflight, json_field_u32(text, rec.get("max_inflight_calls"), r.max_inflight_calls));
  r.mode = static_cast<RuntimeMode>(mode);
  r.workers = workers, r.queue_limit = queue_limit, r.call_timeout_ms = call_timeout, r.idle_ttl_ms = idle_ttl;
  r.max_objects = max_objects, r.max_worker_objects = max_worker_objects, r.max_inflight_calls = max_inflight;
  return r;
}

// Settles shape and types only; apart from the kind and permission words, whether a value is
// acceptable is left to validate_manifest. Fields are read in a fixed order, which decides the
// error reported when several are wrong.
Result<ExtensionManifest> read_manifest_record(std::string_view text) {
  QX_TRY(doc, json_parse(text));
  QX_TRY(rec, read_strict_record(text, doc, "struct ExtensionManifest",
                                 {"format", "format_version", "name", "version", "description", "author", "kind", "abi",
                                  "qx_min_version", "api_version", "entry", "bindings", "permissions", "limits",
                                  "runtime"}));
  ExtensionManifest m;
  QX_TRY(format, required_string(text, rec, "format"));
  // require fails on a missing field first, so the 0 passed to the number reader never stands in
  // for an absent version.
  QX_TRY(format_version_v, rec.require("format_version"));
  QX_TRY(format_version, json_field_u32(text, format_version_v, 0));
  QX_TRY(name, required_string(text, rec, "name"));
  QX_TRY(version, required_string(text, rec, "version"));
  QX_TRY(description, json_field_optional_string(text, rec.get("description")));
  QX_TRY(author, json_field_optional_string(text, rec.get("author")));
  QX_TRY(kind_v, rec.require("kind"));
  // As with the runtime mode, the position in this list becomes the ExtensionKind, so the order
  // matters.
  QX_TRY(kind, json_field_enum(text, kind_v, {"qx", "wasm"}, 0));
  QX_TRY(abi, required_string(text, rec, "abi"));
  QX_TRY(qx_min_version, required_string(text, rec, "qx_min_version"));
  QX_TRY(api_version_v, rec.require("api_version"));
  QX_TRY(api_version, json_field_u32(text, api_version_v, 0));
  QX_TRY(entry, required_string(text, rec, "entry"));
  QX_TRY(bindings, required_string(text, rec, "bindings"));
  QX_TRY(permissions, read_permissions(text, rec.get("permissions")));
  QX_TRY(limits, read_limits(text, rec.get("limits")));
  QX_TRY(runtime, read_runtime(text, rec.get("runtime")));
  // The record is filled only after each read has succeeded; an early return above never hands out
  // a partly filled manifest.
  m.format = std::move(format);
  m.format_version = format_version;
  m.name = std::move(name);
  m.version = std::move(version);
  m.description = std::move(description);
  m.author = std::move(author);
  m.kind = static_cast<ExtensionKind>(kind);
  m.abi = std::move(abi);
  m.qx_min_version = std::move(qx_min_version);
  m.api_version = api_version;
  m.entry = std::move(entry);
  m.bindings = std::move(bindings);
  m.permissions = permissions;
  m.limits = limits;
  m.runtime = runtime;
  return m;
}

// Runs the checks in order and returns the first failure. The cheap text and number rules come
// first, the process permissions last.
Result<void> validate_manifest(const ExtensionManifest& m) {
  if (m.format != "qxs") return err("manifest.format must be `qxs`, got `" + m.format + "`");
  if (m.format_version != 1)
    return err("manifest.format_version only supports 1, got " + std::to_string(m.format_version));
  if (m.name.empty()) return err("manifest.name cannot be empty");
  if (char_count(m.name) > 64) return err(too_long("manifest.name", 64));
  // ext_tools.cpp uses the name as a directory and as the start of a file name. This rule keeps
  // out slashes, dots and hyphens, so the first hyphen in "demo-1.2.0.qxs" marks the end of the
  // name.
  if (!is_snake_case(m.name))
    return err("manifest.name `" + m.name +
               "` may contain only lowercase letters, digits, and underscores, and must start with a lowercase "
               "letter");
  QX_TRY_VOID(check_semver_field("manifest.version", m.version));
  if (m.description) QX_TRY_VOID(check_max_length("manifest.description", *m.description));
  if (m.author) QX_TRY_VOID(check_max_length("manifest.author", *m.author));
  const std::string_view abi = extension_kind_abi(m.kind);
  if (m.abi != abi)
    return err("manifest.kind=" + std::string(extension_kind_name(m.kind)) + " must use ABI `" + std::string(abi) +
               "`, got `" + m.abi + "`");
  QX_TRY_VOID(check_semver_field("manifest.qx_min_version", m.qx_min_version));
  {
    QX_TRY(need, parse_semver(m.qx_min_version));
    QX_TRY(have, parse_semver(kQxrRuntimeVersion));
    // Tuples compare numerically from the left: needing 1.10.0 while running 1.9.3 ties on 1 and
    // is refused at 10 > 9. Suffixes were cut off in parsing, so "1.9.3-beta" counts as 1.9.3.
    if (std::tie(need.major, need.minor, need.patch) > std::tie(have.major, have.minor, have.patch))
      return err("manifest.qx_min_version `" + m.qx_min_version + "` is higher than the current QX version `" +
                 kQxrRuntimeVersion + "`");
  }
  if (m.api_version != 1) return err("manifest.api_version only supports 1, got " + std::to_string(m.api_version));
  QX_TRY_VOID(check_relative_path_field("manifest.entry", m.entry));
  QX_TRY_VOID(check_relative_path_field("manifest.bindings", m.bindings));
  // The upper bound is inclusive: 16777216 bytes is 16 MiB.
  QX_TRY_VOID(check_range_1_to_max_u64("manifest.limits.max_args_bytes", m.limits.max_args_bytes, 16777216));
  QX_TRY_VOID(check_range_1_to_max_u64("manifest.limits.max_result_bytes", m.limits.max_result_bytes, 16777216));
  if (m.kind == ExtensionKind::Qx && m.runtime.mode == RuntimeMode::Shared)
    return err("manifest.runtime.mode=shared in v1 only supports kind=wasm, current kind=qx");
  // These ranges are checked for each kind and mode, not just shared ones. Defaults pass through
  // here too, so a changed default has to stay inside its range.
  const ExtensionRuntime& r = m.runtime;
  QX_TRY_VOID(check_range_1_to_max("manifest.runtime.workers", r.workers, 64));
  QX_TRY_VOID(check_range_1_to_max("manifest.runtime.queue_limit", r.queue_limit, 65536));
  // The bounds are in milliseconds: 300000 is five minutes, and the 3600000 below is one hour.
  QX_TRY_VOID(check_range_1_to_max_u64("manifest.runtime.call_timeout_ms", r.call_timeout_ms, 300000));
  QX_TRY_VOID(check_range_1_to_max_u64("manifest.runtime.idle_ttl_ms", r.idle_ttl_ms, 3600000));
  QX_TRY_VOID(check_range_1_to_max("manifest.runtime.max_objects", r.max_objects, 65536));
  QX_TRY_VOID(check_range_1_to_max("manifest.runtime.max_worker_objects", r.max_worker_objects, 4096));
  QX_TRY_VOID(check_range_1_to_max("manifest.runtime.max_inflight_calls", r.max_inflight_calls, 4096));
  // Both values have passed their own range by now; this ties them together. With max_objects at
  // 100, a max_worker_objects of 200 is refused although 200 is within its 4096.
  if (r.max_worker_objects > r.max_objects)
    return err("manifest.runtime.max_worker_objects cannot exceed manifest.runtime.max_objects");
  // Only declared permissions are put to the process; one left out of the manifest causes no
  // error, whatever the process allows.
  for (const PermissionWord& w : kPermissionWords)
    if (m.permissions.*(w.flag)) QX_TRY_VOID(check_declared_permission(m, w.capability, w.keyword));
  return {};
}

}  // namespace

// Only errors from reading get the "Failed to parse" prefix. Validation messages are passed on as
// they are, since they already say what is wrong with which value.
Result<ExtensionManifest> ExtensionManifest::parse(std::string_view text) {
  auto m = read_manifest_record(text);
  if (!m.ok()) return err("Failed to parse manifest.json: " + m.error());
  QX_TRY_VOID(validate_manifest(*m));
  return std::move(m).value();
}

}  // namespace qx
