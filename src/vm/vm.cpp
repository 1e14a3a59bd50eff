// The machine record: construction, call scopes, the top-level run, the
// output buffer, the current position, the module stack and the publication
// of extension entries.
#include "vm/vm.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdio>
#include <mutex>

#include "value/path.h"
#include "vm/extension_hooks.h"
#include "vm/global_names.h"
#include "vm/system_info.h"

namespace qx {

namespace {

// The parent of a normalised path, when it has one ("/" and "." have none).
std::optional<std::string> parent_of(const std::string& path) {
  // The argument must already be normalised. "lib/a.qx" gives "lib", "/a.qx" gives "/", and a bare
  // "a.qx" gives an empty string, which is distinct from having no parent.
  if (path == "/" || path == "." || path.empty()) return std::nullopt;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

}  // namespace

// Both sets exist from the start, since register_extension_entries uses disposed_handles without a
// null check.
Vm::Vm() : disposed_handles(make_rc<HandleSet>()), include_once_set(make_rc<PathSet>()) { init_process_identity(); }
Vm::~Vm() {
  // The hook runs first, while the machine's members and timers are still there. A moved-from Vm
  // has a null manager and so skips it.
  if (extensions && extension_hooks().machine_ending) extension_hooks().machine_ending(*this);
  cancel_timers();
}
Vm::Vm(Vm&&) noexcept = default;
Vm& Vm::operator=(Vm&&) noexcept = default;

Vm Vm::create() { return Vm(); }

Vm Vm::with_base_dir(std::string_view path) {
  Vm vm;
  vm.base_dir = display_path(normalize_path(path));
  return vm;
}

Vm Vm::with_base_dir_str(std::string_view path) { return with_base_dir(path); }

// ---- extensions -------------------------------------------------------------------------

Result<void> Vm::install_extensions() {
  // base_dir must be set before this call. A loader error returns before the current manager is
  // replaced.
  Result<std::shared_ptr<ExtensionManager>> loaded = load_extension_manager(base_dir);
  if (!loaded) return err(std::move(loaded).error());
  return register_extension_entries(std::move(*loaded));
}

Result<void> Vm::register_extension_entries(std::shared_ptr<ExtensionManager> manager) {
  extensions = std::move(manager);
  disposed_handles->handles.clear();
  // A null manager is valid and leaves the machine without extensions.
  if (!extensions) return {};
  const std::vector<ExtensionEntryInfo> entries = extension_registry_entries(*extensions);
  return publish_extension_entries(entries);
}

Result<void> Vm::publish_extension_entries(std::span<const ExtensionEntryInfo> entries) {
  for (const ExtensionEntryInfo& e : entries) {
    // Each entry is checked just before it is published, so a name repeated within the list
    // conflicts with its own first use. Entries published before a conflict stay in place.
    if (globals.contains(e.name) || globals.is_constant(e.name) || builtin_object_value(e.name) ||
        builtin_function_value(e.name))
      return err("extension entry `" + e.name + "` conflicts with the current global name");
    globals.add_constant(e.name);
    globals.set(e.name, Value::extension_function(e.name, e.module_index, e.call_id));
  }
  return {};
}

// ---- running programs ------------------------------------------------------------------

namespace {

Result<std::string, VmError> top_level_result(Vm& vm, Result<CallOutcome, VmError> r) {
  if (!r) return err(std::move(r).error());
  if (r->kind == CallOutcome::Kind::Thrown) return err(vm.uncaught_exception(0, r->value));
  // Finished, Returned and Exited all end here: the outcome's value is dropped, and the text
  // includes anything buffered before the run.
  return vm.output;
}

}  // namespace

Result<std::string, VmError> Vm::run_top_level(const Chunk& chunk) {
  std::optional<Rc<PathSet>> previous = enter_call_scope();
  // The result is held so that the scope is also left when the run fails. Enter and leave must
  // stay paired, or scope_depth drifts and later runs are no longer outermost.
  Result<std::string, VmError> out = top_level_result(*this, call_function(chunk, nullptr, std::nullopt, nullptr));
  leave_call_scope(std::move(previous));
  return out;
}

Result<std::string, VmError> Vm::run_top_level(const Rc<Chunk>& chunk) {
  std::optional<Rc<PathSet>> previous = enter_call_scope();
  Result<std::string, VmError> out = top_level_result(*this, call_function(*chunk, nullptr, std::nullopt, chunk));
  leave_call_scope(std::move(previous));
  return out;
}

std::optional<Rc<PathSet>> Vm::enter_call_scope() {
  const uint64_t before = scope_depth++;
  // A nested scope shares the outermost one's include-once set, so it has nothing to hand back.
  // The result must still be passed to leave_call_scope.
  if (before != 0) return std::nullopt;
  Rc<PathSet> previous = std::move(include_once_set);
  include_once_set = make_rc<PathSet>();
  return previous;
}

void Vm::leave_call_scope(std::optional<Rc<PathSet>> previous) {
  const uint64_t before = scope_depth;
  if (scope_depth > 0) --scope_depth;
  // The depth before the decrement is 1 for the outermost scope. With two nested scopes the inner
  // leave sees 2 and only counts down, and the outer one sees 1 and restores the set. The fallback
  // to a new set keeps include_once_set from staying null.
  if (before <= 1) {
    include_once_set = previous && *previous ? std::move(*previous) : make_rc<PathSet>();
    // Outside every scope the chunks that ran may be gone: keep the position as a copy.
    detach_current_span();
  }
}

void Vm::flush_output() {
  if (!output.empty()) {
    write_stdout(output);
    output.clear();
  }
  // Needed even with an empty buffer, because text passed to write_stdout directly may still sit
  // in the stdio buffer.
  flush_stdout();
}

namespace {

void end_if_stdout_closed() {
  // Reads errno, so it must be called straight after the failed stdio call, before anything else
  // can overwrite it.
  if (errno != EPIPE) return;
  // SIGPIPE is normally ignored here, so raising it without restoring the default action would
  // have no effect.
  std::signal(SIGPIPE, SIG_DFL);
  std::raise(SIGPIPE);
}

}  // namespace

bool write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
  end_if_stdout_closed();
  return false;
}

bool flush_stdout() {
  // A small write may only fill the stdio buffer, so a closed pipe can first show up at the flush.
  // Both functions therefore check for it.
  if (std::fflush(stdout) == 0) return true;
  end_if_stdout_closed();
  return false;
}

VmError Vm::uncaught_exception(uint64_t instruction, const Value& value) const {
  VmError e = VmError::runtime(*this, instruction, "Uncaught exception: " + value.to_display_or_empty());
  e.value = value;
  return e;
}

// ---- current position -------------------------------------------------------------------

std::optional<InstrSpan> Vm::current_span() const {
  // While a chunk is set it takes precedence over the owned copy, and the position is looked up
  // only when asked for.
  if (span_chunk_) return span_chunk_->span(span_pc_);
  return span_owned_;
}

void Vm::set_current_span(std::optional<InstrSpan> span) {
  // Without this, current_span would go on answering from the old chunk.
  span_chunk_ = nullptr;
  span_owned_ = std::move(span);
}

void Vm::detach_current_span() {
  if (!span_chunk_) return;
  // Reads the chunk, so it must happen while the chunk is alive and before the pointer is cleared.
  span_owned_ = span_chunk_->span(span_pc_);
  span_chunk_ = nullptr;
}

std::optional<std::string> Vm::current_function() const {
  // Tests the pointer and not the length: an empty name that points somewhere still counts as a
  // function.
  if (!current_function_.data()) return std::nullopt;
  return std::string(current_function_);
}

void Vm::refill_slot_cache(Rc<SlotCache>& entry, const Rc<Chunk>& shared) {
  // A new entry is made instead of clearing the old one, which a running call may still hold. Zero
  // means unresolved, as slots are stored plus one: global slot 0 of a declared symbol is kept as
  // 1.
  entry = make_rc<SlotCache>();
  entry->chunk = shared;
  entry->slots.assign(shared->symbols.size(), 0);
}

// ---- module stack -------------------------------------------------------------------------

Rc<ModuleEntry> Vm::module_entry_for(const Chunk& chunk) {
  if (chunk.source_path.empty() && chunk.base_dir.empty()) return nullptr;
  // Nested calls of one program (every function of a script) share its entry.
  if (!module_stack.empty()) {
    const Rc<ModuleEntry>& top = module_stack.back();
    // Only the top entry is compared, by the chunk's own spelling of its paths, so a match costs
    // no normalising.
    if (top->raw_source == chunk.source_path && top->raw_base == chunk.base_dir) return top;
  }
  auto entry = make_rc<ModuleEntry>();
  entry->raw_source = chunk.source_path;
  entry->raw_base = chunk.base_dir;
  if (!chunk.source_path.empty()) {
    entry->path = normalize_path(chunk.source_path);
    if (!chunk.base_dir.empty()) {
      // An explicit base directory wins, then the parent of the source path, then the machine's
      // base_dir.
      entry->dir = normalize_path(chunk.base_dir);
    } else if (std::optional<std::string> parent = parent_of(entry->path)) {
      entry->dir = normalize_path(*parent);
    } else {
      entry->dir = base_dir;
    }
  } else {
    // With a base directory but no source path, the code counts as part of the script already
    // running.
    entry->path = current_script_file();
    entry->dir = normalize_path(chunk.base_dir);
  }
  return entry;
}

std::string Vm::current_script_file() const { return module_stack.empty() ? base_dir : module_stack.back()->path; }

std::string Vm::current_script_dir() const { return module_stack.empty() ? base_dir : module_stack.back()->dir; }

}  // namespace qx
