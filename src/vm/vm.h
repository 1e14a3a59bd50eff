#pragma once
// Vm: one interpreter context, and the call of a compiled chunk in it.
//
// A Vm belongs to the thread that made it. Its public data members are the
// fields of the machine record, which the built-ins, the event loop and the
// library modules read and write directly. What the record calls `globals`,
// `constants` and `function_programs` lives in one GlobalTable (see
// vm/globals.h); `current_span` and `current_function` are kept in a cheap
// form and read through accessors.
//
// Calls nest on the native stack: every entry into script code goes through
// `call_function`, which takes its registers from a stack owned by the Vm and
// refuses to nest deeper than kMaxCallDepth.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bytecode/chunk.h"
#include "value/result.h"
#include "value/value.h"
#include "vm/frame_stack.h"
#include "vm/globals.h"
#include "vm/permissions.h"
#include "vm/services.h"
#include "vm/vm_error.h"

namespace qx {

// A function's variables, indexed by symbol number; a null entry is a
// variable without a cell. Cells are shared with the closures made in the call.
using CellTable = std::vector<Rc<VarCell>>;

// One open `try` block of a call.
struct TryHandler {
  uint64_t target = 0;        // first instruction of the catch block
  uint32_t catch_symbol = 0;  // the catch variable
  uint32_t first_register = 0;  // the try block's registers, emptied by a catch
  uint32_t register_count = 0;
};

// Why a register holds its value: names the culprit of a failed operator.
struct RegisterOrigin {
  InstrSpan span;
  std::optional<std::string> name;  // the variable the value was read from
  bool undefined = false;           // that variable did not exist
};

// The state of one running call. Registers, their origins, the variables
// and the per-symbol global slot cache are blocks of the Vm's frame stacks.
// An origin is stored packed in one word: the instruction index + 1 whose
// position it carries (0: no origin), the symbol + 1 of the variable read
// (0: none), and the undefined flag; texts are made only when an error is
// built.
//
// Variables (inside a function; a program's top level, templates and eval
// code have none, their variables are globals): one entry per symbol of the
// chunk, in one of four states. A variable lives unboxed in `locals` until a
// closure captures it; from then on it lives in the shared cell of `boxes`,
// which the closure holds too. This is the variable-cell table of the call:
// a symbol has a cell exactly when its state is not kNoCell.
struct CallFrame {
  enum VarState : uint8_t { kNoCell = 0, kUnassigned = 1, kAssigned = 2, kBoxed = 3 };

  Value* registers = nullptr;
  uint64_t* origins = nullptr;
  uint32_t register_count = 0;  // the chunk's register count + 1
  bool has_variables = false;
  bool has_boxes = false;       // some variable got a cell in `boxes`: they need releasing
  uint32_t variable_count = 0;  // the chunk's symbol count when has_variables
  uint8_t* var_state = nullptr;
  Value* locals = nullptr;
  Rc<VarCell>* boxes = nullptr;
  // The running chunk as a shared value: the caller's when it has one (it
  // outlives the call), else `program_owned`, made on first need.
  const Rc<Chunk>* program_shared = nullptr;
  Rc<Chunk> program_owned;
  std::vector<TryHandler> handlers;
  uint64_t pc = 0;
  uint32_t* global_slots = nullptr;  // by symbol: global slot + 1, 0 while unresolved

  CallFrame() = default;
  // The frame of a function call, with its variable table: every field set
  // once (a frame built empty and then filled is cleared as a block first).
  CallFrame(Value* regs, uint64_t* words, uint32_t nreg, uint32_t nvar, uint8_t* states, Value* local_values,
            Rc<VarCell>* cells, const Rc<Chunk>* program, uint32_t* slots) noexcept
      : registers(regs),
        origins(words),
        register_count(nreg),
        has_variables(true),
        variable_count(nvar),
        var_state(states),
        locals(local_values),
        boxes(cells),
        program_shared(program),
        global_slots(slots) {}

  bool has_cell(uint32_t sym) const noexcept { return sym < variable_count && var_state[sym] != kNoCell; }
  // The cell exists and holds a value.
  bool is_assigned(uint32_t sym) const noexcept {
    if (sym >= variable_count) return false;
    return var_state[sym] == kAssigned || (var_state[sym] == kBoxed && boxes[sym]->value);
  }
  // The value of a variable that has a cell (Empty while unassigned); false without a cell.
  bool read_variable(uint32_t sym, Value& out) const {
    if (!has_cell(sym)) return false;
    if (var_state[sym] == kBoxed) out = boxes[sym]->value ? *boxes[sym]->value : Value();
    else if (var_state[sym] == kAssigned) out = locals[sym];
    else out = Value();
    return true;
  }
  // Stores into the variable's cell, making the cell when absent (sym < variable_count).
  void write_variable(uint32_t sym, Value v) {
    if (var_state[sym] == kBoxed) {
      boxes[sym]->value = std::move(v);
    } else {
      locals[sym] = std::move(v);
      var_state[sym] = kAssigned;
    }
  }
  // The variable's shared cell, boxing it now if it is not yet (it must have a cell).
  const Rc<VarCell>& box(uint32_t sym) {
    if (var_state[sym] != kBoxed) {
      auto cell = make_rc<VarCell>();
      if (var_state[sym] == kAssigned) {
        cell->value = std::move(locals[sym]);
        locals[sym] = Value();
      }
      boxes[sym] = std::move(cell);
      var_state[sym] = kBoxed;
      has_boxes = true;
    }
    return boxes[sym];
  }

  static constexpr uint64_t kUndefinedBit = uint64_t{1} << 63;
  static uint64_t pack_origin(uint64_t pc, uint32_t sym_plus_1, bool undefined) noexcept {
    return (pc + 1) | (static_cast<uint64_t>(sym_plus_1 & 0x7fffffffu) << 32) | (undefined ? kUndefinedBit : 0);
  }
  // The origin of register r in readable form; absent when none was recorded
  // or the instruction that recorded it has no position.
  std::optional<RegisterOrigin> origin(const Chunk& chunk, uint32_t r) const;
};

// How a call ended without a runtime error.
struct CallOutcome {
  enum class Kind : uint8_t { Finished, Returned, Thrown, Exited };
  Kind kind = Kind::Finished;
  Value value;  // Returned, Thrown, Exited

  static CallOutcome finished() { return {}; }
  static CallOutcome returned(Value v) { return {Kind::Returned, std::move(v)}; }
  static CallOutcome thrown(Value v) { return {Kind::Thrown, std::move(v)}; }
  static CallOutcome exited(Value v) { return {Kind::Exited, std::move(v)}; }
};

// What an out-of-line instruction asks of the loop.
struct StepOutcome {
  enum class Kind : uint8_t { Next, Jump, Return, ReturnEmpty, Throw };
  Kind kind = Kind::Next;
  uint64_t target = 0;  // Jump
  Value value;          // Return, Throw

  static StepOutcome next() { return {}; }
  static StepOutcome jump(uint64_t t) { return {Kind::Jump, t, Value()}; }
};

// One running compiled program: its normalised source path and directory.
// `raw_*` keep what the chunk said, so a nested call of the same program
// shares the entry instead of normalising its paths again.
struct ModuleEntry final : RcObject {
  std::string path;
  std::string dir;
  std::string raw_source;
  std::string raw_base;
};

class Vm {
 public:
  // Deep enough for real recursive programs, shallow enough for an 8 MiB
  // thread stack: a script call level takes under 1 KiB of native stack in a
  // release build and about 1.7 KiB under the sanitizers, so 2500 levels stay
  // well inside it either way. Threads with smaller stacks are protected by a
  // check of the stack address as well.
  static constexpr uint32_t kMaxCallDepth = 2500;
  // A member write may grow an array up to this many elements; a larger
  // index is refused before anything is allocated.
  static constexpr uint64_t kMaxArrayGrowth = uint64_t{1} << 27;
  // A chunk asking for more registers than this is refused before its
  // register file is allocated (the compiler never comes near it).
  static constexpr uint32_t kMaxRegisters = uint32_t{1} << 24;

  Vm();
  ~Vm();
  Vm(Vm&&) noexcept;
  Vm& operator=(Vm&&) noexcept;
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // `Vm::new` (a C++ keyword): every table empty, `base_dir` ".".
  static Vm create();
  // The same with `base_dir` the display form of the normalised path.
  static Vm with_base_dir(std::string_view path);
  static Vm with_base_dir_str(std::string_view path);

  // ---- extensions ------------------------------------------------------------
  // Loads the extensions of `base_dir` and publishes their entries.
  Result<void> install_extensions();
  // Replaces the manager and publishes its entries as constant globals.
  Result<void> register_extension_entries(std::shared_ptr<ExtensionManager> manager);
  // Publishes entries in order; stops at the first name that conflicts with
  // a global, a constant, a reserved global or a built-in function.
  Result<void> publish_extension_entries(std::span<const ExtensionEntryInfo> entries);

  // ---- running programs --------------------------------------------------------
  // Runs a compiled top-level program in a call scope; the result is a copy
  // of the whole output buffer (which is left as it is).
  Result<std::string, VmError> run_top_level(const Chunk& chunk);
  // The same, sharing `chunk` wherever the run needs it as a shared program
  // (global functions, closures) instead of copying it.
  Result<std::string, VmError> run_top_level(const Rc<Chunk>& chunk);

  // Call scopes bracket every entry into script code from outside the
  // instruction loop. The outermost scope gets a fresh include-once set.
  std::optional<Rc<PathSet>> enter_call_scope();
  void leave_call_scope(std::optional<Rc<PathSet>> previous);

  // Writes and empties the output buffer, then flushes standard output.
  void flush_output();

  // ---- the call of a chunk -----------------------------------------------------
  // `cells` (null: none, the code's variables are globals) are the cells the
  // call starts with; they are shared with it, and variables the call makes
  // later are its own.
  // `program_ref` is the running chunk as a shared value when the caller has
  // one (it must then be `chunk` itself).
  Result<CallOutcome, VmError> call_function(const Chunk& chunk, CellTable* cells,
                                             std::optional<std::string_view> function_name, Rc<Chunk> program_ref);

  // The error of a thrown value that nobody caught; it carries the value.
  VmError uncaught_exception(uint64_t instruction, const Value& value) const;

  // ---- variables -----------------------------------------------------------------
  // The store of catch and loop variables.
  Result<void, VmError> store_checked(const Chunk& chunk, CellTable* cells, uint32_t sym, Value value,
                                      uint64_t instruction);
  // Plain assignment, constant definition and global constant definition.
  // `program_ref` is the frame's slot (filled with a copy of `chunk` when a
  // global function must be recorded and it is empty).
  Result<void, VmError> assign_global(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* cells, uint32_t sym,
                                      Value value, uint64_t instruction);
  Result<void, VmError> define_global_constant(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* cells,
                                               uint32_t sym, Value value, uint64_t instruction);
  Result<void, VmError> declare_global(const Chunk& chunk, Rc<Chunk>& program_ref, CellTable* cells, uint32_t sym,
                                       Value value, uint64_t instruction);

  // A global by name: a FunctionRef recorded in `function_programs` comes
  // back as a ProgramFunction of that program; absent when there is none.
  std::optional<Value> get_global(std::string_view name) const;

  // The running script: the top module-stack entry, or `base_dir`.
  std::string current_script_file() const;
  std::string current_script_dir() const;

  // ---- calls -------------------------------------------------------------------------
  // The general call: script functions run through call_function_number,
  // built-ins through call_builtin; a value that is not callable gives Empty.
  Result<Value, VmError> call_callable(const Chunk& program, const Value& callee, std::vector<Value> args,
                                       uint64_t instruction);
  // Function number `func` of `program`; `captures`: a closure's cells.
  Result<Value, VmError> call_function_number(const Chunk& program, uint64_t func, std::vector<Value> args,
                                              std::optional<Value> this_value, const std::vector<Rc<VarCell>>* captures,
                                              uint64_t instruction);
  Result<Value, VmError> call_builtin(const Chunk* program, std::string_view name, std::span<const Value> args,
                                      uint64_t instruction);
  // ---- include, templates (include.cpp) ---------------------------------------------
  // `include` (once false) and `include_once` (once true).
  Result<Value, VmError> include_file(std::span<const Value> args, uint64_t instruction, bool once);
  // One template fragment at (path, line, column) of its file, compiled or
  // taken from the thread's fragment cache; `script`: a script tag.
  Result<Rc<Chunk>, VmError> compile_source(std::string_view path, uint64_t line, uint64_t column,
                                            std::string_view text, bool script, uint64_t instruction);
  // A method call: the receiver's kind picks the method family (vm/dispatch.cpp).
  // `through_this`: the receiver expression was `this` (private methods).
  // `name_id`: the dispatcher's number of `name` when the caller has it
  // (BoundMethodCell::name_id), else 0.
  Result<Value, VmError> call_method(const Chunk* program, const Value& receiver, std::string_view name,
                                     std::span<const Value> args, bool through_this, uint64_t instruction,
                                     uint32_t name_id = 0);
  // The callback call: script functions and extension entries only; every
  // other callee (built-ins and bound methods included) gives Empty.
  Result<Value, VmError> call_value(const Chunk& program, const Value& callee, std::span<const Value> args,
                                    uint64_t instruction);
  Result<Value, VmError> call_with_defaults(const Chunk& program, uint64_t func, std::span<const Value> args,
                                            uint64_t instruction);
  // With `this` bound (methods of class instances).
  Result<Value, VmError> call_function_number_1(const Chunk& program, uint64_t func, std::span<const Value> args,
                                                const Value& this_value, uint64_t instruction);
  // A global function called by name, in a call scope.
  Result<Value, VmError> call_function_by_name(std::string_view name, std::span<const Value> args);
  // Runs a compiled program in a call scope: (the whole output text, the value).
  Result<std::pair<std::string, Value>, VmError> call_value_in_scope(const Rc<Chunk>& program);
  // The storable form of a callback; nothing for a value that is not a script function.
  static std::optional<Value> normalize_callback(const Chunk& program, const Value& value);
  // A method call on a Class value: a new instance, with the member of that
  // name run as its constructor when it is a function. `class_program`: the
  // program the class was made in, when known.
  Result<Value, VmError> call_module_member(const Chunk& program, const Chunk* class_program,
                                            std::string_view class_name, const ClassDef& def,
                                            std::string_view method, std::span<const Value> args,
                                            uint64_t instruction);
  // The member read of every kind; a failure is the message text.
  static Result<Value> get_member(const ExtensionManager* extensions, bool in_web_request, const Value& receiver,
                                  const Value& key, bool this_flag);

  // ---- script paths ------------------------------------------------------------------
  // Absolute: kept; "@", "@/x": below `base_dir`; else below the running script's directory.
  std::string resolve_script_path(std::string_view path) const;
  // The display text of the argument resolved as a script path; absent or empty: `message`.
  Result<std::string, VmError> string_argument(const Value* argument, std::string_view message,
                                               uint64_t instruction) const;
  // The first argument replaced by the display form of its resolved path.
  Result<std::vector<Value>, VmError> call_with_path_argument(std::vector<Value> args, std::string_view operation,
                                                              uint64_t instruction) const;

  // ---- timers (vm_timers.cpp) ------------------------------------------------------
  // set_timeout (repeat false) and set_interval (repeat true); `name` is the
  // built-in's name for the messages. Arguments: the callback, then the delay in ms.
  Result<Value, VmError> create_timer(std::string_view name, bool repeat, const Chunk* program,
                                      std::span<const Value> args, uint64_t instruction);
  Result<Value, VmError> builtin_timer(bool repeat, const Chunk* program, std::span<const Value> args,
                                       uint64_t instruction) {
    return create_timer(repeat ? "set_interval" : "set_timeout", repeat, program, args, instruction);
  }
  // The methods of a Timer value (`cancel`); another name gives Empty.
  Result<Value, VmError> timer_call_method(const Value& timer, std::string_view method, std::span<const Value> args,
                                           uint64_t instruction);
  // Fires every timer number waiting on the timer-event channel, without waiting.
  void pump_timer_events();
  // Runs a due timer of this Vm; nothing when the number is not in `timers`.
  void fire_timer(uint64_t number);
  // How long the event loop may sleep before it must look at the timers again.
  std::optional<TimerClock::duration> next_timer_wait() const;
  // Runs one event callback: `exit` ends only the callback, a failure goes to
  // standard error as "{label} Callback execution failed: {error}", and the
  // output is flushed either way.
  void run_callback(const Chunk& program, const Value& callback, std::vector<Value> args, std::string_view label);
  // Cancels every timer of this Vm (when it ends).
  void cancel_timers() noexcept;

  // ---- background tasks (vm_tasks.cpp) -------------------------------------------------
  Result<Value, VmError> builtin_task(const Chunk* program, std::span<const Value> args, uint64_t instruction);
  Result<Value, VmError> builtin_task_all(std::span<const Value> args, uint64_t instruction);
  Result<Value, VmError> builtin_task_race(std::span<const Value> args, uint64_t instruction);
  // The methods of a Task value: done, await, result, on_done; another name gives Empty.
  Result<Value, VmError> task_call_method(const Chunk* program, const Value& task, std::string_view method,
                                          std::span<const Value> args, uint64_t instruction);
  // A finished task's outcome as a value; Thrown becomes a catchable error.
  Result<Value, VmError> result_to_value(const TaskOutcome& outcome, uint64_t instruction);
  // Completes every task that has reported or finished, without waiting.
  void pump_task_completions();
  // Runs the on_done callback of pending task `number` once its task is done.
  void complete_task(uint64_t number);

  // ---- capabilities ------------------------------------------------------------------------
  // The process-wide check, then the machine's own mask; a refusal is a
  // runtime error (no value, not catchable). `Capability::FsWrite` is `fs`
  // for the process and its own bit of the mask.
  Result<void, VmError> require_capability(unsigned capability, uint64_t instruction) const;
  // The same test without counting a denial or making a message.
  bool capability_allowed(unsigned capability) const;
  // Files that carry another capability's data: a process environment file
  // (/proc/<pid>/environ, also through a link) needs `env` as well.
  Result<void, VmError> require_path_capability(const std::string& path, uint64_t instruction) const;
  // What `include` may read: its files need `fs`, except those inside the
  // machine's base directory.
  Result<void, VmError> require_include_access(const std::string& resolved, uint64_t instruction) const;
  // Whether `path` (links followed) lies inside the include root.
  bool inside_trusted_root(const std::string& path) const;

  // ---- current position ------------------------------------------------------------
  // The position of the instruction being executed (or the last one executed).
  std::optional<InstrSpan> current_span() const;
  void set_current_span(std::optional<InstrSpan> span);
  // Keeps the current position as an owned copy, so it stays valid after the
  // chunk it points into is released. Done at the end of every outermost
  // call scope; a caller that frees a chunk it just ran and then builds
  // errors itself calls it first.
  void detach_current_span();
  std::optional<std::string> current_function() const;
  uint32_t call_depth() const noexcept { return call_depth_; }

  // ---- limits for untrusted runs (the fuzz targets) ---------------------------------
  // Each backward jump and each call spends one step; the step after the last
  // one ends the run with a runtime error. Unset by default: no limit.
  void set_step_budget(uint64_t steps) noexcept {
    step_limited_ = true;
    step_budget_ = steps;
  }
  bool has_step_budget() const noexcept { return step_limited_; }
  uint64_t step_budget() const noexcept { return step_budget_; }
  // True when the budget is spent; spends one step otherwise.
  bool spend_step() noexcept { return step_budget_ == 0 || (--step_budget_, false); }
  static constexpr std::string_view kStepBudgetMessage = "step budget exhausted";
  // A sandboxed Vm refuses the built-ins that wait on real time or the
  // terminal, read script files, or start tasks and timers.
  bool sandboxed = false;

  // ---- the machine record ----------------------------------------------------------
  std::optional<TimerEventChannel> timer_events;
  std::optional<TaskCompletionChannel> task_completions;
  std::optional<Value> exit_value;
  std::string output;
  std::string base_dir = ".";
  std::vector<Rc<ModuleEntry>> module_stack;
  GlobalTable globals;  // also `constants` and `function_programs`
  // The program of each class and instance lives in the cell itself
  // (ClassDef::program, InstanceCell::program), not in a table here.
  Rc<HandleSet> disposed_handles;
  Rc<PathSet> include_once_set;
  std::unordered_map<uint64_t, NetCallbacks> tcp_server_callbacks;
  std::unordered_map<uint64_t, uint64_t> tcp_connection_servers;
  std::unordered_map<uint64_t, NetCallbacks> udp_socket_callbacks;
  std::unordered_map<uint64_t, NetCallbacks> ws_server_callbacks;
  std::unordered_map<uint64_t, NetCallbacks> ws_socket_callbacks;
  std::unordered_map<uint64_t, uint64_t> ws_connection_servers;
  std::unordered_map<uint64_t, TimerEntry> timers;
  std::unordered_map<uint64_t, PendingTask> pending_tasks;
  std::shared_ptr<ExtensionManager> extensions;
  // The machine of an extension written in QX may use only the capabilities
  // its manifest declares, on top of the process permissions.
  std::string capability_owner;
  uint16_t capability_mask = Capability::kMachineAllMask;
  void set_extension_capabilities(std::string owner, uint16_t mask) {
    capability_owner = std::move(owner);
    capability_mask = mask;
  }
  // The folder `include` may read from without `fs`, fixed by who started the
  // work: a script's own folder (empty: `base_dir`), an extension's package,
  // or, in a request machine, that of the code that opened the site.
  std::string include_root;
  // An extension's machine: it runs only inside a call from its host, so
  // nothing may be left to run later (a timer, a server's callbacks).
  bool runs_only_when_called = false;
  // The refusal of `what` (a timer, a server's callbacks) in such a machine.
  std::string not_after_call_message(std::string_view what) const;
  // The canonical include root.
  std::string trusted_root() const;
  std::shared_ptr<WebResponseControl> web_context;
  uint64_t scope_depth = 0;
  uint64_t next_task_number = 1;

  // The instruction loop and its helpers; defined in vm/interp.h, internal to this library.
  struct Interp;

 private:
  friend struct VmError;

  Rc<ModuleEntry> module_entry_for(const Chunk& chunk);
  // The error parked by a failed internal step (see vm/interp.h).
  VmError take_fault();

  // The current position: an instruction of a live chunk, or an owned copy.
  const Chunk* span_chunk_ = nullptr;
  uint64_t span_pc_ = 0;
  std::optional<InstrSpan> span_owned_;
  std::string_view current_function_;  // points into the running program; null data: none

  std::optional<VmError> fault_;
  uint32_t call_depth_ = 0;
  bool step_limited_ = false;
  uint64_t step_budget_ = 0;
  FrameStack<Value> value_stack_;    // registers and unboxed variables
  FrameStack<uint64_t> word_stack_;  // origins, variable cells, global slots, variable states
  // Global slots of the symbols of shared chunks, kept across calls so a
  // function resolves its global names once, not once per call. An entry
  // holds its chunk, so the chunk's address cannot come back as another's.
  struct SlotCache final : RcObject {
    Rc<Chunk> chunk;
    std::vector<uint32_t> slots;
    Rc<ModuleEntry> module;  // the chunk's module-stack entry, when it names its source
    Rc<RcObject> fused_loops;  // the plain loop's translations of the chunk's loops (plain_fused.h)
    Rc<RcObject> number_code;  // the frameless form of a function body (number_code.h)
    // The one-time check's answer for the chunk's code as it was when last
    // checked (its place, length and register count): the runtime itself
    // never changes a compiled chunk, and a change by its owner between runs
    // that moves or resizes the code, or changes the register count, is
    // checked again.
    const void* checked_begin = nullptr;
    const void* checked_end = nullptr;
    uint32_t checked_registers = 0;
    bool checked_ok = false;
  };
  static constexpr size_t kSlotCacheEntries = 64;
  std::vector<Rc<SlotCache>> slot_caches_;
  // The entry of `chunk` (`shared` is the same chunk as a shared value),
  // made or replaced on a miss. The caller keeps its copy for the whole call:
  // a deeper call may evict the entry.
  const Rc<SlotCache>& slot_cache_for(const Chunk& chunk, const Rc<Chunk>& shared) {
    if (slot_caches_.empty()) [[unlikely]]
      slot_caches_.resize(kSlotCacheEntries);
    Rc<SlotCache>& entry = slot_caches_[(reinterpret_cast<uintptr_t>(&chunk) >> 6) % kSlotCacheEntries];
    if (!entry || entry->chunk.get() != &chunk) [[unlikely]]
      refill_slot_cache(entry, shared);
    return entry;
  }
  // The entry of `chunk` when there is one, without making it.
  SlotCache* slot_cache_if_any(const Chunk& chunk) const {
    if (slot_caches_.empty()) return nullptr;
    SlotCache* entry = slot_caches_[(reinterpret_cast<uintptr_t>(&chunk) >> 6) % kSlotCacheEntries].get();
    return entry && entry->chunk.get() == &chunk ? entry : nullptr;
  }
  [[gnu::noinline]] static void refill_slot_cache(Rc<SlotCache>& entry, const Rc<Chunk>& shared);
};

// Standard output of the runtime. SIGPIPE is ignored process-wide (a write
// to a child that has exited must fail, not kill the runtime), so a reader
// of our own output going away (`qx loop.qx | head -1`) is noticed here and
// ends the process as the signal would have. False after another failure.
bool write_stdout(std::string_view text);
bool flush_stdout();

// The extension loader of a base directory: nothing when the project has no
// extensions, else the shared manager, or the loader's error text.
Result<std::shared_ptr<ExtensionManager>> load_extension_manager(std::string_view base_dir);
// The entries of a manager's registry, in the registry's iteration order.
std::vector<ExtensionEntryInfo> extension_registry_entries(const ExtensionManager& manager);


}  // namespace qx
