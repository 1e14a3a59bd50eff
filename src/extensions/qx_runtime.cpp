// Calls into extensions written in QX: one runtime per thread and runner (a
// machine that has run the extension's top level), kept in the thread's cache
// of at most 64; objects the extension returns stay in the runtime and reach
// the script as handles. Also the entry points the machine calls.
#include "extensions/qx_runtime.h"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "compiler/compiler.h"
#include "lexer/token.h"
#include "parser/parser.h"
#include "vm/compile_cache.h"
#include "vm/extension_hooks.h"
#include "vm/vm.h"

namespace qx {

namespace {

struct KeyHash {
  size_t operator()(const QxRuntimeKey& k) const noexcept { return k.hash; }
};

using RuntimeCache = std::unordered_map<QxRuntimeKey, std::unique_ptr<QxRunnerRuntime>, KeyHash>;

// Belongs to its thread: no lock. The runtime machines hold no manager, so a
// call cannot come back into the cache on the same thread.
RuntimeCache& thread_cache() {
  thread_local RuntimeCache cache;
  return cache;
}

// Room for the runtime about to be made: the first in the table's order goes,
// with its machine and every handle it held.
void evict_pure_runtime_if_full(RuntimeCache& cache) {
  if (cache.size() >= kPureRuntimeLimit) cache.erase(cache.begin());
}

Kind primitive_kind(std::string_view keyword) {
  if (keyword == "empty") return Kind::Empty;
  if (keyword == "null") return Kind::Null;
  if (keyword == "bool") return Kind::Bool;
  if (keyword == "int") return Kind::Int;
  if (keyword == "float") return Kind::Float;
  if (keyword == "string") return Kind::String;
  if (keyword == "bytes") return Kind::Bytes;
  if (keyword == "array") return Kind::Array;
  return Kind::Object;
}

// Kinds whose use runs code of the extension: calling them in the caller's
// machine would run that code with the caller's capabilities.
bool carries_code(Kind k) {
  switch (k) {
    case Kind::Instance:
    case Kind::FunctionRef:
    case Kind::ProgramFunction:
    case Kind::Closure:
    case Kind::Class:
    case Kind::BoundNativeMethod:
    case Kind::Iterator:
      return true;
    default:
      return false;
  }
}

bool holds_values(const Value& v) { return v.is(Kind::Array) || v.is(Kind::Object) || v.is(Kind::Instance); }

// Calls `found` with each code-carrying value in the graph under `root`
// (arrays, objects and instance fields followed, each container once) until
// it answers true; gives that value, or null.
template <class Found>
const Value* find_code(const Value& root, Found&& found) {
  std::vector<const Value*> stack;
  std::unordered_set<const void*> seen;
  auto visit = [&](const Value& v) -> bool {
    if (carries_code(v.kind()) && found(v)) return true;
    if (holds_values(v) && seen.insert(v.identity()).second) stack.push_back(&v);
    return false;
  };
  if (visit(root)) return &root;
  while (!stack.empty()) {
    const Value& v = *stack.back();
    stack.pop_back();
    if (v.is(Kind::Array)) {
      for (const Value& item : v.as_array().items)
        if (visit(item)) return &item;
    } else if (v.is(Kind::Object)) {
      for (const auto& e : v.as_object())
        if (visit(e.value)) return &e.value;
    } else {
      for (const auto& e : v.as_instance().fields)
        if (visit(e.value.value)) return &e.value.value;
    }
  }
  return nullptr;
}

const Value* find_code(const Value& root) {
  return find_code(root, [](const Value&) { return true; });
}

std::string code_kind_text(const Value& found) {
  return found.is(Kind::Instance) ? "a class instance"
         : found.is(Kind::Class)  ? "a class"
                                  : "a function (" + std::string(found.type_name()) + ")";
}

std::string code_escape_message(const QxRunner& runner, const Value& found, std::string_view where) {
  return "extension `" + runner.name + "` " + std::string(where) + " " + code_kind_text(found) +
         ", whose code would run outside the extension's permissions; declare an object type in bindings.objects";
}

// Code of the caller that the extension could call: in the extension's
// machine a function number would name one of the extension's functions,
// and a function of the caller's program would run with the extension's
// globals. (A class instance without such code is data.)
bool callable_code(const Value& v) {
  return v.is(Kind::FunctionRef) || v.is(Kind::ProgramFunction) || v.is(Kind::Closure) || v.is(Kind::Class) ||
         v.is(Kind::BoundNativeMethod);
}

}  // namespace

ArgumentCode ArgumentCode::before(std::span<const Value> args) {
  ArgumentCode code;
  for (size_t i = 0; i < args.size(); ++i) {
    const Value& a = args[i];
    if (!holds_values(a)) {
      if (callable_code(a) && !code.callable) code.callable = {i, code_kind_text(a)};
      continue;
    }
    code.has_containers = true;
    find_code(a, [&](const Value& v) {
      if (callable_code(v) && !code.callable) code.callable = {i, code_kind_text(v)};
      code.known.insert(v.identity());
      return false;
    });
  }
  return code;
}

Result<void> ArgumentCode::refuse_callable(const QxRunner& runner, std::string_view callee,
                                           std::span<const BindingParam> params) const {
  if (!callable) return {};
  const auto& [at, what] = *callable;
  const std::string param = at < params.size() ? params[at].name : std::to_string(at + 1);
  return err("extension `" + runner.name + "` " + std::string(callee) + " parameter `" + param + "` receives " + what +
             " of the caller, which cannot run in the extension's machine; pass data instead");
}

Result<void> ArgumentCode::refuse_new(const QxRunner& runner, std::span<const Value> args) const {
  if (!has_containers) return {};
  for (const Value& a : args) {
    if (!holds_values(a)) continue;
    // A FunctionRef names a function of the program it is called from, so
    // in the caller it is the caller's own.
    const Value* found = find_code(a, [&](const Value& v) {
      return !v.is(Kind::FunctionRef) && !known.contains(v.identity());
    });
    if (found) return err(code_escape_message(runner, *found, "put into an argument"));
  }
  return {};
}

QxRunnerRuntime::~QxRunnerRuntime() = default;

Result<std::unique_ptr<QxRunnerRuntime>> load_pure_extension_vm(const QxRunner& runner) {
  auto tokens = tokenize_refusing_unterminated(runner.source_path, runner.source);
  if (!tokens.ok()) return err(tokens.error().to_string());
  Parser parser = Parser::with_path(runner.source_path, runner.source, std::move(tokens).value());
  auto program = parser.parse_program();
  if (!program.ok()) return err(program.error().to_string());
  auto chunk = Compiler::for_source(runner.source_path, runner.project_dir).compile_program(*program);
  if (!chunk.ok()) return err(chunk.error().to_string());
  auto rt = std::make_unique<QxRunnerRuntime>();
  rt->machine = std::make_unique<Vm>(Vm::with_base_dir(runner.project_dir));
  rt->machine->set_extension_capabilities(runner.name, runner.capabilities);
  // Its own package, not the project it was loaded into, is what it may
  // include without fs_read.
  rt->machine->include_root = runner.package_path;
  rt->machine->runs_only_when_called = true;
  rt->program = std::move(chunk).value();
  auto top = rt->machine->call_value_in_scope(rt->program);
  if (!top.ok()) return err(top.error().fmt());
  rt->machine->output.clear();
  return rt;
}

Result<QxRunnerRuntime*> pure_runtime_for(const QxRunner& runner) {
  RuntimeCache& cache = thread_cache();
  auto it = cache.find(runner.key);
  if (it != cache.end()) return it->second.get();
  QX_TRY(rt, load_pure_extension_vm(runner));
  evict_pure_runtime_if_full(cache);
  return cache.emplace(runner.key, std::move(rt)).first->second.get();
}

bool pure_runtime_cached(const QxRunner& runner) { return thread_cache().count(runner.key) != 0; }

Result<Value> convert_pure_return(QxRunnerRuntime& rt, const QxRunner& runner, const ExtensionObjectHandle* receiver,
                                  const Value* held, std::string_view returns, Value value) {
  if (is_primitive_type_name(returns)) {
    const Kind want = primitive_kind(returns);
    const bool ok = want == Kind::Object ? (value.is(Kind::Object) || value.is(Kind::Instance) || value.is(Kind::Empty))
                                         : value.is(want);
    if (!ok)
      return err("pure QX extension return type mismatch: bindings require `" + std::string(returns) + "`, got " +
                 std::string(value.type_name()));
    // Values cross as they are, so anything with code in it stays inside.
    if (const Value* found = find_code(value)) return err(code_escape_message(runner, *found, "returns"));
    return value;
  }
  auto decl = runner.objects.find(std::string(returns));
  if (decl == runner.objects.end())
    return err("extension `" + runner.name + "` return type `" + std::string(returns) +
               "` has no corresponding object declaration");
  if (!value.is(Kind::Object) && !value.is(Kind::Instance))
    return err("pure QX extension returning `" + std::string(returns) + "` must return an object or class instance, got " +
               std::string(value.type_name()));
  if (receiver && held && held->kind() == value.kind() && held->identity() == value.identity())
    return Value::ext_object(*receiver);
  if (rt.handles.size() >= kPureHandleLimit)
    return err("extension `" + runner.name + "` exceeds the pure QX object handle limit of " +
               std::to_string(kPureHandleLimit));
  if (rt.next_handle == UINT64_MAX) return err("pure QX object handle ID overflow");
  const uint64_t id = rt.next_handle++;
  rt.handles.emplace(id, std::move(value));
  return Value::ext_object({decl->second.name, runner.module_id, id, decl->second.type_id});
}

namespace {

const QxRunner* runner_of(const ExtensionManager& m, uint64_t module) {
  auto it = m.qx_runners.find(module);
  return it == m.qx_runners.end() ? nullptr : &it->second;
}

constexpr size_t kDisposedHandleLimit = 4096;

bool module_is_wasm(const ExtensionManager& m, uint64_t module) {
  return module < m.registry.modules.size() && m.registry.modules[module].kind == ExtensionKind::Wasm;
}

const WasmRunner* wasm_runner_of(const ExtensionManager& m, uint64_t module) {
  auto it = m.wasm_runners.find(module);
  return it == m.wasm_runners.end() ? nullptr : it->second.get();
}

SharedService* shared_of(const ExtensionManager& m, uint64_t module) {
  auto it = m.shared_services.find(module);
  return it == m.shared_services.end() ? nullptr : it->second.get();
}

// The routes of the shared objects handed to this thread's machines, by the
// set of disposed handles that a machine shares with its template machines:
// when the last of them ends, nothing can reach those objects any more.
struct HandedOut {
  std::weak_ptr<SharedService> service;
  uint64_t host_id = 0;
};
struct HandedOutList {
  std::vector<HandedOut> routes;
  size_t kept = 0;  // how many were still routed at the last pruning
};
thread_local std::unordered_map<const HandleSet*, HandedOutList> handed_out;

void remember_route(const Vm& vm, const SharedService& s, const Value& value) {
  if (!vm.disposed_handles || !value.is(Kind::ExtObject)) return;
  HandedOutList& list = handed_out[vm.disposed_handles.get()];
  // Disposed objects leave entries behind; they go once the list doubled.
  if (list.routes.size() >= std::max<size_t>(64, 2 * list.kept)) {
    std::erase_if(list.routes, [](const HandedOut& h) {
      std::shared_ptr<SharedService> owner = h.service.lock();
      return !owner || !owner->routed(h.host_id);
    });
    list.kept = list.routes.size();
  }
  list.routes.push_back({s.weak(), value.as_ext_object().handle});
}

void release_handed_out(Vm& vm) {
  if (!vm.disposed_handles || vm.disposed_handles->ref_count() != 1) return;
  auto it = handed_out.find(vm.disposed_handles.get());
  if (it == handed_out.end()) return;
  std::vector<HandedOut> routes = std::move(it->second.routes);
  handed_out.erase(it);
  for (const HandedOut& h : routes)
    if (std::shared_ptr<SharedService> s = h.service.lock()) s->release_route(h.host_id);
}

// A call on a worker of a shared service: the result's objects are routed to it.
Result<Value> call_shared(const Vm& vm, SharedService& s, std::optional<uint32_t> target, uint32_t call_id,
                          std::string_view call_name, std::string_view returns, std::span<const Value> args) {
  const WasmRunner& runner = s.runner();
  QX_TRY(bytes, encode_extension_args(runner, call_name, args));
  QX_TRY(out, s.submit_call(target, call_id, call_name, std::move(bytes)));
  QX_TRY(value, wasm_decode_call_result(runner, call_name, returns, out.bytes));
  QX_TRY(routed, s.register_object(out.worker, call_name, returns, std::move(value), out.instance));
  if (!is_primitive_type_name(returns)) remember_route(vm, s, routed);
  return routed;
}

Result<Value> call_wasm_entry(Vm& vm, const ExtensionManager& m, const ExtensionFunctionCell& fn,
                              const ExtensionEntry& entry, std::span<const Value> args) {
  if (SharedService* s = shared_of(m, entry.module)) {
    const WasmRunner& runner = s->runner();
    auto name = runner.function_names.find(entry.call_id);
    if (name == runner.function_names.end())
      return err("extension `" + runner.name + "` has no WASM entry function ID `" + std::to_string(entry.call_id) +
                 "`");
    QX_TRY(prepared, wasm_prepare_path_args(runner, name->second, entry.params, args, vm.current_script_dir()));
    return call_shared(vm, *s, std::nullopt, entry.call_id, name->second, entry.returns, prepared);
  }
  const WasmRunner* runner = wasm_runner_of(m, entry.module);
  if (!runner) return err("extension entry `" + fn.name + "` has no WASM runner");
  auto name = runner->function_names.find(entry.call_id);
  if (name == runner->function_names.end())
    return err("Extension `" + runner->name + "` has no WASM entry-point function with ID `" +
               std::to_string(entry.call_id) + "`");
  QX_TRY(prepared, wasm_prepare_path_args(*runner, name->second, entry.params, args, vm.current_script_dir()));
  return runner->call_local(entry.call_id, name->second, entry.returns, prepared);
}

Result<Value> call_wasm_method(Vm& vm, const ExtensionManager& m, const Value& receiver, const ExtensionMethod& method,
                               std::span<const Value> args) {
  const ExtensionObjectHandle& h = receiver.as_ext_object();
  SharedService* shared = shared_of(m, h.module_index);
  const WasmRunner* runner = shared ? &shared->runner() : wasm_runner_of(m, h.module_index);
  if (!runner) return err("extension object `" + h.type_name + "` has no WASM runner");
  if (h.module_index != runner->module_id)
    return err("Extension `" + runner->name + "` method `" + method.name + "` received an object handle from another module");
  auto decl = runner->objects_by_type_id.find(h.type_id);
  if (decl == runner->objects_by_type_id.end())
    return err("Extension `" + runner->name + "` method `" + method.name + "` received undeclared object type ID `" +
               std::to_string(h.type_id) + "`");
  if (decl->second.name != h.type_name)
    return err("Extension `" + runner->name + "` method `" + method.name + "` received object type name `" +
               h.type_name + "`, but type ID `" + std::to_string(h.type_id) + "` should be `" + decl->second.name + "`");
  const std::string label = h.type_name + "." + method.name;
  QX_TRY(prepared, wasm_prepare_path_args(*runner, label, method.params, args, vm.current_script_dir()));
  // The receiver goes first; it is not a parameter of the bindings.
  std::vector<Value> full;
  full.reserve(prepared.size() + 1);
  full.push_back(receiver);
  for (Value& v : prepared) full.push_back(std::move(v));
  if (shared) {
    // The guest sees its own handle; the call goes to the worker that owns it.
    QX_TRY(route, shared->resolve_route(h, h.type_id));
    ExtensionObjectHandle guest = h;
    guest.handle = route.guest_handle;
    full[0] = Value::ext_object(std::move(guest));
    Result<Value> out = call_shared(vm, *shared, route.worker, method.call_id, label, method.returns, full);
    // A dispose that failed leaves an object nobody can reach: its route goes too.
    if (method.lifecycle == MethodLifecycle::Dispose) {
      shared->release_route(h.handle);
      if (out.ok()) vm.disposed_handles->handles.insert(h);
    }
    return out;
  }
  QX_TRY(out, runner->call_local(method.call_id, label, method.returns, full));
  if (method.lifecycle == MethodLifecycle::Dispose) vm.disposed_handles->handles.insert(h);
  return out;
}

Result<Value> call_entry(Vm& vm, const ExtensionFunctionCell& fn, std::span<const Value> args) {
  if (!vm.extensions) return err("extension manager not initialized");
  const ExtensionManager& m = *vm.extensions;
  auto it = m.registry.entries.find(fn.name);
  if (it == m.registry.entries.end()) return err("extension entry `" + fn.name + "` is not registered");
  const ExtensionEntry& entry = it->second;
  if (entry.module != fn.module_index || entry.call_id != fn.call_id)
    return err("extension entry `" + fn.name + "` registration does not match");
  if (auto e = extension_call_arity_error(fn.name, entry.params.size(), args.size())) return err(std::move(*e));
  QX_TRY(kind, extension_module_at(m.registry.modules, entry.module));
  if (kind == ExtensionKind::Wasm) return call_wasm_entry(vm, m, fn, entry, args);
  const QxRunner* runner = runner_of(m, entry.module);
  if (!runner) return err("extension entry `" + fn.name + "` has no pure QX runner");
  auto name = runner->functions.find(entry.call_id);
  if (name == runner->functions.end()) return err("extension entry `" + fn.name + "` has no pure QX export mapping");
  QX_TRY(rt, pure_runtime_for(*runner));
  const ArgumentCode code = ArgumentCode::before(args);
  QX_TRY_VOID(code.refuse_callable(*runner, "entry `" + fn.name + "`", entry.params));
  auto r = rt->machine->call_function_by_name(name->second, args);
  if (!r.ok()) return err(r.error().fmt());
  rt->machine->output.clear();
  QX_TRY_VOID(code.refuse_new(*runner, args));
  return convert_pure_return(*rt, *runner, nullptr, nullptr, entry.returns, std::move(r).value());
}

bool has_method(const ExtensionManager& m, const ExtensionObjectHandle& h, std::string_view name) {
  return extension_method_ref(m, h.module_index, h.type_id, name) != nullptr;
}

Result<Value> call_method(Vm& vm, const Value& receiver, std::string_view name, std::span<const Value> args) {
  const ExtensionManager& m = *vm.extensions;
  const ExtensionObjectHandle& h = receiver.as_ext_object();
  const ExtensionMethod* method = extension_method_ref(m, h.module_index, h.type_id, name);
  if (!method) return err("extension object `" + h.type_name + "` has no method `" + std::string(name) + "`");
  if (method->lifecycle == MethodLifecycle::Dispose && module_is_wasm(m, h.module_index) &&
      vm.disposed_handles->handles.size() >= kDisposedHandleLimit && !vm.disposed_handles->handles.contains(h))
    return err("The number of disposed WASM extension object handles exceeds " + std::to_string(kDisposedHandleLimit));
  if (auto e = extension_call_arity_error(name, method->params.size(), args.size())) return err(std::move(*e));
  QX_TRY(kind, extension_module_at(m.registry.modules, h.module_index));
  if (kind == ExtensionKind::Wasm) return call_wasm_method(vm, m, receiver, *method, args);
  const QxRunner* runner = runner_of(m, h.module_index);
  if (!runner) return err("extension object `" + h.type_name + "` has no pure QX runner");
  QX_TRY(rt, pure_runtime_for(*runner));
  auto held = rt->handles.find(h.handle);
  if (held == rt->handles.end())
    return err("extension object `" + h.type_name + "` handle " + std::to_string(h.handle) + " is no longer valid");
  // The table may change during the call (the method returns new objects).
  const Value target = held->second;
  const ArgumentCode code = ArgumentCode::before(args);
  QX_TRY_VOID(code.refuse_callable(*runner, "method `" + h.type_name + "." + std::string(name) + "`", method->params));
  auto r = rt->machine->call_method(rt->program.get(), target, name, args, false, 0);
  if (!r.ok()) return err(r.error().fmt());
  rt->machine->output.clear();
  QX_TRY_VOID(code.refuse_new(*runner, args));
  QX_TRY(out, convert_pure_return(*rt, *runner, &h, &target, method->returns, std::move(r).value()));
  if (method->lifecycle == MethodLifecycle::Dispose) rt->handles.erase(h.handle);
  return out;
}

std::vector<ExtensionEntryInfo> entries_of(const ExtensionManager& m) {
  std::vector<ExtensionEntryInfo> out;
  out.reserve(m.registry.entries.size());
  for (const auto& [name, e] : m.registry.entries) out.push_back({name, e.module, e.call_id});
  return out;
}

}  // namespace

void register_extension_runtime() noexcept {
  ExtensionHooks hooks;
  hooks.load = &load_extensions;
  hooks.entries = &entries_of;
  hooks.call_entry = &call_entry;
  hooks.has_method = &has_method;
  hooks.call_method = &call_method;
  hooks.machine_ending = &release_handed_out;
  install_extension_hooks(hooks);
}

}  // namespace qx
