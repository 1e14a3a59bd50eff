// Preparing a WebAssembly extension: refuse what the runner cannot serve,
// resolve the project root for the guest's file system, scan and compile the
// module once, check its exports against the module interface and fix the
// value limits of both directions.
#include "extensions/wasm_runner.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "value/os_error.h"
#include "value/path.h"
#include "vm/compile_cache.h"

namespace qx {

namespace {

using wasm::ValType;

// Turns an extension package into a read-only runner that instances are later made from. The two
// public loaders check the declared runtime mode and then share one load routine, which stops at
// the first failed step and returns its error. Cheap refusals come first: permissions, project
// root and section scan run before the engine compiles anything. Export checks need the compiled
// module, and the runtime key is built last from the fields already filled in. The remaining
// functions check ranges, word errors or decode results, and the instance code uses several of
// them as well.
const std::vector<ValType> kNone;
const std::vector<ValType> kI32{ValType::I32};
const std::vector<ValType> kI64{ValType::I64};
const std::vector<ValType> kI32x2{ValType::I32, ValType::I32};
const std::vector<ValType> kI32x3{ValType::I32, ValType::I32, ValType::I32};

std::string ext_msg(const std::string& name, std::string_view rest) { return "Extension `" + name + "` " + std::string(rest); }

// The section walk of the binary format: magic, version, then id and a
// LEB128 size per section.
bool read_leb_u32(std::span<const uint8_t> b, size_t& pos, uint32_t& out) {
  out = 0;
  for (int shift = 0; shift < 35; shift += 7) {
    if (pos >= b.size()) return false;
    const uint8_t byte = b[pos++];
    // The fifth byte starts at bit 28, which leaves room for four bits of a u32. Any of bits 4 to
    // 6 would be shifted out and lost, so the number is refused instead of silently shortened. A
    // fifth byte that still asks for more ends the loop and fails there.
    if (shift == 28 && (byte & 0x70) != 0) return false;
    out |= uint32_t(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// Absence, wrong kind and wrong signature each get their own message. Parameters and results must
// match exactly in number, order and type.
Result<void> check_required_export(const std::string& ext, const wasm::WasmModule& module, std::string_view name,
                                   const std::vector<ValType>& params, const std::vector<ValType>& results) {
  const wasm::ExternInfo* e = module.find_export(name);
  if (!e) return err(ext_msg(ext, "is missing function export `" + std::string(name) + "`"));
  if (e->kind != wasm::ExternKind::Func) return err(ext_msg(ext, "export `" + std::string(name) + "` must be a function"));
  if (e->params != params || e->results != results)
    return err(ext_msg(ext, "export `" + std::string(name) + "` has the wrong signature; expected `" +
                                format_wasm_signature(params, results) + "`"));
  return {};
}

// Differs from the required check in one case: a missing export passes. One that is present is
// held to the same kind and signature rules, because the instance will call it with that
// signature.
Result<void> check_optional_export(const std::string& ext, const wasm::WasmModule& module, std::string_view name,
                                   const std::vector<ValType>& params, const std::vector<ValType>& results) {
  const wasm::ExternInfo* e = module.find_export(name);
  if (!e) return {};
  if (e->kind != wasm::ExternKind::Func)
    return err(ext_msg(ext, "optional export `" + std::string(name) + "` must be a function"));
  if (e->params != params || e->results != results)
    return err(ext_msg(ext, "optional export `" + std::string(name) + "` has the wrong signature; expected `" +
                                format_wasm_signature(params, results) + "`"));
  return {};
}

// One bit per permission, so different sets give different numbers: reading and writing files
// together give 1 | 2 = 3. Load refuses the four upper ones before it gets here, so the keys it
// makes hold values from 0 to 3.
uint8_t permission_bits(const ExtensionPermissions& p) {
  return uint8_t((p.fs_read ? 1 : 0) | (p.fs_write ? 2 : 0) | (p.net ? 4 : 0) | (p.http ? 8 : 0) |
                 (p.process ? 16 : 0) | (p.env ? 32 : 0));
}

// Mixes the same six fields that the key's equality compares, so equal keys have equal hashes. The
// key's own hash field is neither read here nor compared. A field added to the equality may be
// left out here, but not the other way round.
size_t key_hash(const WasmRuntimeKey& k) {
  const std::hash<std::string> h;
  size_t x = h(k.package_text) * 31 + h(k.root_text);
  x = x * 31 + h(k.entry);
  // The shift by 56 puts the permission bits into the top byte of the 64-bit word.
  x ^= (k.module_id * 0x9E3779B97F4A7C15ull) ^ k.module_hash ^ (uint64_t(k.permission_bits) << 56);
  return x;
}

}  // namespace

// An empty result list leaves out the arrow: three i32 parameters and one i64 result read "fn(i32,
// i32, i32) -> i64", while two i32 parameters and no result read "fn(i32, i32)".
std::string format_wasm_signature(const std::vector<ValType>& params, const std::vector<ValType>& results) {
  auto join = [](const std::vector<ValType>& types) {
    std::string out;
    for (size_t i = 0; i < types.size(); ++i) {
      if (i) out += ", ";
      out += wasm::val_type_name(types[i]);
    }
    return out;
  };
  std::string out = "fn(" + join(params) + ")";
  if (!results.empty()) out += " -> " + join(results);
  return out;
}

// Keeps the main failure in front and appends a failed clean-up after a semicolon, so neither
// hides the other. When the second result is ok, the first text comes back unchanged.
std::string join_errors(std::string first, const Result<void>& second) {
  if (second.ok()) return first;
  return first + "; " + second.error();
}

// Despite its name this also returns the narrowed length on success. The label must end in a
// space, as it is joined directly to the text: "argument " gives "argument length exceeds the u32
// limit".
Result<uint32_t> u32_length_error(uint64_t length, std::string_view label) {
  if (length > UINT32_MAX) return err(std::string(label) + "length exceeds the u32 limit");
  return static_cast<uint32_t>(length);
}

// Integer values are signed, so an unsigned setting above INT64_MAX would turn negative in the
// cast below. INT64_MAX itself still passes.
Result<Value> setting_i64_error(std::string_view key, uint64_t value) {
  if (value > uint64_t(INT64_MAX)) return err("Extension runtime setting `" + std::string(key) + "` exceeds the i64 limit");
  return Value::integer(static_cast<int64_t>(value));
}

Value convert_runtime_settings(std::vector<std::pair<std::string, Value>> pairs) {
  ObjectMap map;
  map.reserve(pairs.size());
  for (auto& [k, v] : pairs) map.insert(std::move(k), std::move(v));
  return Value::object_from_map(std::move(map));
}

// Tells two failures apart: bytes that do not decode within the runner's decode limits, and a
// well-formed envelope in which the guest reports an error. Both become errors here, so a returned
// value means the lifecycle call succeeded.
Result<Value> decode_lifecycle_result(const WasmRunner& runner, std::string_view export_name,
                                      std::span<const uint8_t> bytes) {
  auto r = decode_call_result(bytes, runner.decode_limits);
  if (!r.ok())
    return err(ext_msg(runner.name, "lifecycle call `" + std::string(export_name) + "` failed to decode its result: " +
                                        r.error()));
  if (r->is_error)
    return err(ext_msg(runner.name, "lifecycle call `" + std::string(export_name) + "` returned an error: " + r->message));
  return std::move(r->value);
}

// Walks the section headers only and skips the bodies, which are left to the engine's compiler. A
// module of just the eight header bytes passes, since the loop then has nothing to visit.
Result<void> scan_wasm_entry_sections(std::span<const uint8_t> b, std::string_view extension) {
  const std::string ext(extension);
  auto parse_error = [&](std::string_view why) {
    return err(ext_msg(ext, "failed to parse WASM entry-point sections: " + std::string(why)));
  };
  static const uint8_t magic[4] = {0x00, 0x61, 0x73, 0x6d};
  if (b.size() < 4 || !std::equal(magic, magic + 4, b.begin())) return parse_error("magic header not detected");
  if (b.size() < 8) return parse_error("unexpected end of input while reading the version");
  if (!(b[4] == 1 && b[5] == 0 && b[6] == 0 && b[7] == 0)) return parse_error("unsupported binary version");
  size_t pos = 8;
  while (pos < b.size()) {
    const size_t at = pos;
    const uint8_t id = b[pos++];
    uint32_t size;
    if (!read_leb_u32(b, pos, size))
      return parse_error("invalid section size at offset " + std::to_string(at));
    // The position is never past the end here, so the subtraction cannot wrap. In a 20-byte
    // module, a section at offset 8 with a one-byte size leaves 10 bytes, so a size of 11 is
    // refused and 10 is accepted.
    if (size > b.size() - pos)
      return parse_error("section at offset " + std::to_string(at) + " extends past the end of the module");
    // Section id 8 names a function that runs during instantiation itself, before the host could
    // pass the module ID or call `qxs_init`.
    if (id == 8) return err(ext_msg(ext, "WASM entry point must not contain a start section"));
    pos += size;
  }
  return {};
}

// The mode check belongs to this wrapper and its shared counterpart; load itself does not repeat
// it. The final false compiles the module without epoch interruption.
Result<std::shared_ptr<const WasmRunner>> WasmRunner::load_thread_local(uint64_t module_id, std::string_view project_root,
                                                                       const ExtensionPackage& package) {
  if (package.manifest.runtime.mode == RuntimeMode::Shared)
    return err(ext_msg(package.manifest.name,
                       "declares manifest.runtime.mode=shared and cannot run in the thread-local WASM runner"));
  return load(module_id, project_root, package, false);
}

// Accepts exactly the mode the thread-local loader refuses, and asks for epoch interruption in the
// compiled module.
Result<std::shared_ptr<const WasmRunner>> WasmRunner::load_shared(uint64_t module_id, std::string_view project_root,
                                                                 const ExtensionPackage& package) {
  if (package.manifest.runtime.mode != RuntimeMode::Shared)
    return err(ext_msg(package.manifest.name,
                       "does not declare manifest.runtime.mode=shared; cannot create a shared extension service"));
  return load(module_id, project_root, package, true);
}

Result<std::shared_ptr<const WasmRunner>> WasmRunner::load(uint64_t module_id, std::string_view project_root,
                                                          const ExtensionPackage& package, bool epoch_interruption) {
  const ExtensionManifest& m = package.manifest;
  const std::string& name = m.name;
  std::string refused;
  // Collects all the refused permissions before failing, so one message names them together, such
  // as "net, http".
  for (auto [flag, word] : {std::pair{m.permissions.net, "net"}, std::pair{m.permissions.http, "http"},
                            std::pair{m.permissions.process, "process"}, std::pair{m.permissions.env, "env"}})
    if (flag) refused += (refused.empty() ? "" : ", ") + std::string(word);
  if (!refused.empty())
    return err(ext_msg(name, "declares the `" + refused +
                                 "` permission, but the WASM runner does not currently expose that capability"));

  auto r = std::make_shared<WasmRunner>();
  r->project_root = normalize_path_str(project_root);
  // Without a file permission the root is never looked up on disk, so a missing project directory
  // does not stop such an extension from loading.
  if (m.permissions.fs_read || m.permissions.fs_write) {
    const std::string fs_fail = "failed to initialize the WASI filesystem: ";
    char buf[PATH_MAX];
    if (!::realpath(r->project_root.c_str(), buf))
      return err(ext_msg(name, fs_fail + "could not resolve project root `" + display_path(r->project_root) +
                                   "`: " + os_error_text(errno)));
    const std::string canonical = buf;
    struct stat st;
    if (::stat(canonical.c_str(), &st) != 0)
      return err(ext_msg(name, fs_fail + "could not read metadata for project root `" + display_path(canonical) +
                                   "`: " + os_error_text(errno)));
    if (!S_ISDIR(st.st_mode))
      return err(ext_msg(name, fs_fail + "project root `" + display_path(canonical) + "` is not a directory"));
    // Set only once the path is resolved and known to be a directory. Instantiation takes the
    // presence of this value as the signal to open the project directory to the guest.
    r->canonical_project_root = canonical;
  }
  if (!package.module_bytes) return err(ext_msg(name, "is missing WASM entry point `" + m.entry + "`"));
  const std::vector<uint8_t>& bytes = *package.module_bytes;
  QX_TRY_VOID(scan_wasm_entry_sections(bytes, name));

  // The engine has no on-disk compilation cache: a module of tens of
  // kilobytes compiles in about a millisecond.
  std::string why;
  if (!wasm::WasmEngine::compile(bytes.data(), bytes.size(), r->module, why, epoch_interruption))
    return err(ext_msg(name, "failed to compile WASM entry point `" + m.entry + "`: " + why));

  // Pointers and lengths cross the interface as 32-bit numbers, which is why a 64-bit memory
  // cannot be served.
  const wasm::ExternInfo* memory = r->module->find_export("memory");
  if (!memory) return err(ext_msg(name, "is missing memory export `memory`"));
  if (memory->kind != wasm::ExternKind::Memory) return err(ext_msg(name, "export `memory` must be a memory export"));
  if (memory->memory64) return err(ext_msg(name, "export `memory` cannot use memory64"));
  if (memory->shared) return err(ext_msg(name, "export `memory` cannot use shared memory"));

  const wasm::WasmModule& mod = *r->module;
  // These signatures are matched again when an instance resolves its exports, so a change here
  // must be made there too.
  QX_TRY_VOID(check_required_export(name, mod, "qxs_alloc", kI32, kI32));
  QX_TRY_VOID(check_required_export(name, mod, "qxs_call", kI32x3, kI64));
  QX_TRY_VOID(check_required_export(name, mod, "qxs_free", kI32x2, kNone));
  QX_TRY_VOID(check_optional_export(name, mod, "qxs_set_module_id", kI64, kNone));
  QX_TRY_VOID(check_optional_export(name, mod, "qxs_init", kI32x2, kI64));
  QX_TRY_VOID(check_optional_export(name, mod, "qxs_shutdown", kNone, kI64));
  QX_TRY_VOID(check_optional_export(name, mod, "qxs_stats", kNone, kI64));

  // emplace keeps the first entry when a key repeats. Two objects with one name but different type
  // IDs therefore leave one entry by name and two by type ID.
  for (const BindingFunction& f : package.bindings.functions) r->function_names.emplace(f.id, f.name);
  for (const BindingObject& o : package.bindings.objects) {
    r->objects_by_name.emplace(o.name, WasmObjectDecl{o.name, o.type_id});
    r->objects_by_type_id.emplace(o.type_id, WasmObjectDecl{o.name, o.type_id});
  }

  // The hash input is the module length as eight little-endian bytes, followed by the module
  // itself. A length of 300 (0x12C) starts with 0x2C, 0x01 and six zero bytes.
  std::vector<uint8_t> hashed(8 + bytes.size());
  const uint64_t len = bytes.size();
  for (int i = 0; i < 8; ++i) hashed[i] = uint8_t(len >> (8 * i));
  std::copy(bytes.begin(), bytes.end(), hashed.begin() + 8);

  r->name = name;
  r->package_text = display_path(package.path);
  r->entry = m.entry;
  // The values follow the declaration order of the key's fields, and package_text must already be
  // set. The root text stays empty when no file permission was asked for, so the project root then
  // does not tell keys apart.
  r->runtime_key = {r->package_text,
                    r->canonical_project_root ? display_path(*r->canonical_project_root) : "",
                    m.entry,
                    module_id,
                    siphash13(0, 0, hashed.data(), hashed.size()),
                    permission_bits(m.permissions)};
  // Computed after the other fields are in place; a later change to any of them would leave the
  // stored hash stale.
  r->runtime_key.hash = key_hash(r->runtime_key);
  r->runtime = m.runtime;
  r->module_id = module_id;
  // Encoding covers what the host sends to the guest and decoding what it gets back, so the
  // argument limit and the result limit must not be swapped.
  r->encode_limits = extension_value_limits(m.limits.max_args_bytes);
  r->decode_limits = extension_value_limits(m.limits.max_result_bytes);
  r->permissions = m.permissions;
  r->epoch_interruption = epoch_interruption;
  return std::shared_ptr<const WasmRunner>(std::move(r));
}

}  // namespace qx
