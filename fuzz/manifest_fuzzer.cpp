// Two texts split at the first NUL: manifest.json, then a bindings file read
// against it. Each either fails with a message or gives a record that keeps
// the rules it was checked against.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "extensions/bindings.h"
#include "fuzz_support.h"

namespace {

// One ID set is shared by the top-level functions and the methods of all objects, so a method that
// reuses a function's ID fails too. Object names are gathered before the first callable is
// checked, so a function may return an object declared later in the list.
void check_bindings(const qx::ExtensionBindings& b) {
  if (b.functions.empty() || b.functions.size() > 128 || b.objects.size() > 128) qx::fuzz::fail("counts out of range");
  std::set<uint32_t> ids;
  std::set<std::string_view> objects;
  for (const auto& o : b.objects) objects.insert(o.name);
  auto callable = [&](uint32_t id, std::string_view name, std::string_view returns, size_t params) {
    // Zero is tested first; for a repeat, insert() reports false in second because the ID is
    // already in the set.
    if (id == 0 || !ids.insert(id).second) qx::fuzz::fail("a zero or repeated call ID");
    if (!qx::is_snake_case(name) || params > 32) qx::fuzz::fail("a bad callable kept");
    if (!qx::is_primitive_type_name(returns) && !objects.count(returns)) qx::fuzz::fail("an undeclared return type");
  };
  for (const auto& f : b.functions) callable(f.id, f.name, f.returns, f.params.size());
  for (const auto& o : b.objects) {
    if (o.type_id == 0 || o.methods.empty() || o.methods.size() > 128) qx::fuzz::fail("a bad object kept");
    for (const auto& m : o.methods) {
      callable(m.id, m.name, m.returns, m.params.size());
      // Other methods may return a declared object, but a Dispose method has to take nothing and
      // return a primitive.
      if (m.lifecycle == qx::MethodLifecycle::Dispose && (!m.params.empty() || !qx::is_primitive_type_name(m.returns)))
        qx::fuzz::fail("a bad dispose method kept");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // Without a NUL the whole input is the manifest and the bindings text is empty; it still goes to
  // the bindings parser if the manifest is accepted.
  const size_t nul = all.find('\0');
  const std::string_view manifest_text = all.substr(0, nul);
  const std::string_view bindings_text = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  auto m = qx::ExtensionManifest::parse(manifest_text);
  if (!m.ok()) {
    if (m.error().empty()) qx::fuzz::fail("manifest error without text");
    return 0;
  }
  if (!qx::is_snake_case(m->name) || !qx::is_safe_relative_path(m->entry) || !qx::is_safe_relative_path(m->bindings))
    qx::fuzz::fail("a bad name or path kept");
  // The 16777216 bytes (16 MiB) are inclusive, and worker objects may equal max_objects but not
  // exceed it.
  if (m->runtime.max_worker_objects > m->runtime.max_objects || m->runtime.workers == 0 ||
      m->limits.max_args_bytes == 0 || m->limits.max_args_bytes > 16777216)
    qx::fuzz::fail("a bad limit kept");
  if (m->kind == qx::ExtensionKind::Qx && m->runtime.mode == qx::RuntimeMode::Shared) qx::fuzz::fail("shared kind qx");
  // The bindings are parsed against the manifest, so this is reached only once that was accepted.
  auto b = qx::ExtensionBindings::parse(bindings_text, *m);
  if (!b.ok()) {
    if (b.error().empty()) qx::fuzz::fail("bindings error without text");
    return 0;
  }
  check_bindings(*b);
  return 0;
}
