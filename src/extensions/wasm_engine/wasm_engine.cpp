// The wabt interpreter behind our engine interface. A compiled module is one
// read-only ModuleDesc shared by every instance; each instance has its own
// Store (wabt's stores are not thread-safe, and an instance belongs to one
// thread), its own Module object made from that description, and host
// functions bound to its imports.
#include "extensions/wasm_engine/wasm_engine.h"

#include <algorithm>
#include <exception>
#include <new>

#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader-nop.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/ir.h"
#include "wabt/stream.h"
#include "wabt/error-formatter.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace qx::wasm {

namespace wi = wabt::interp;

namespace {

wabt::Features engine_features() {
  wabt::Features f;
  f.enable_memory64();
  f.enable_threads();
  return f;
}

ValType from_wabt(wi::ValueType t) {
  switch (t) {
    case wabt::Type::I32: return ValType::I32;
    case wabt::Type::I64: return ValType::I64;
    case wabt::Type::F32: return ValType::F32;
    case wabt::Type::F64: return ValType::F64;
    case wabt::Type::V128: return ValType::V128;
    case wabt::Type::FuncRef: return ValType::FuncRef;
    case wabt::Type::ExternRef: return ValType::ExternRef;
    default: return ValType::Other;
  }
}

ExternInfo describe(const std::string& module, const std::string& name, const wi::ExternType& type) {
  ExternInfo info;
  info.module = module;
  info.name = name;
  switch (type.kind) {
    case wabt::ExternalKind::Func: {
      info.kind = ExternKind::Func;
      const auto& ft = static_cast<const wi::FuncType&>(type);
      for (auto t : ft.params) info.params.push_back(from_wabt(t));
      for (auto t : ft.results) info.results.push_back(from_wabt(t));
      break;
    }
    case wabt::ExternalKind::Memory: {
      info.kind = ExternKind::Memory;
      const auto& mt = static_cast<const wi::MemoryType&>(type);
      info.memory64 = mt.limits.is_64;
      info.shared = mt.limits.is_shared;
      break;
    }
    case wabt::ExternalKind::Table: info.kind = ExternKind::Table; break;
    case wabt::ExternalKind::Global: info.kind = ExternKind::Global; break;
    case wabt::ExternalKind::Tag: info.kind = ExternKind::Tag; break;
  }
  return info;
}

wi::Value to_wabt(ValType t, uint64_t v) {
  return t == ValType::I64 ? wi::Value::Make(static_cast<wi::u64>(v)) : wi::Value::Make(static_cast<wi::u32>(v));
}

uint64_t from_wabt(ValType t, const wi::Value& v) {
  return t == ValType::I64 ? v.Get<wi::u64>() : uint64_t{v.Get<wi::u32>()};
}

// Host code may only pass integers; the WASI functions take nothing else.
bool integer_signature(const ExternInfo& f) {
  for (ValType t : f.params)
    if (t != ValType::I32 && t != ValType::I64) return false;
  for (ValType t : f.results)
    if (t != ValType::I32 && t != ValType::I64) return false;
  return true;
}

std::string exception_text(const char* where) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return std::string(where) + ": out of memory";
  } catch (const std::exception& e) {
    return std::string(where) + ": " + e.what();
  } catch (...) {
    return std::string(where) + ": unknown engine exception";
  }
}

constexpr uint32_t kInterruptEvery = 4096;  // countdown units between checks
// A loop or function body counts one unit per this many instructions, so a
// long pass brings the next check nearer; short ones keep the plain countdown.
constexpr uint32_t kInstructionsPerUnit = 64;
// Bulk memory and table instructions over these sizes check first: one pass
// may move gigabytes.
constexpr uint32_t kBulkBytes = 65536;
constexpr uint32_t kBulkElements = 8192;

struct Rewrite {
  wabt::Var counter, table, type;
  bool memory64 = false;
  wabt::Func* func = nullptr;
  std::optional<wabt::Index> scratch32{}, scratch64{};  // the function's extra locals, made when needed
};

// Calls the instance's check through slot 0 of the appended table.
void add_check_call(wabt::ExprList& out, const Rewrite& rw) {
  using namespace wabt;
  out.push_back(std::make_unique<ConstExpr>(Const::I32(0)));
  auto call = std::make_unique<CallIndirectExpr>();
  call->decl.has_func_type = true;
  call->decl.type_var = rw.type;
  call->table = rw.table;
  out.push_back(std::move(call));
}

// counter -= weight; at zero (or below, for a weight past one) the counter
// starts again and the instance's check runs. Every countdown leaves the
// counter in 1..kInterruptEvery, so the plain form's test for zero holds.
wabt::ExprList countdown(const Rewrite& rw, uint32_t weight) {
  using namespace wabt;
  ExprList out;
  out.push_back(std::make_unique<GlobalGetExpr>(rw.counter));
  out.push_back(std::make_unique<ConstExpr>(Const::I32(weight)));
  out.push_back(std::make_unique<BinaryExpr>(Opcode::I32Sub));
  out.push_back(std::make_unique<GlobalSetExpr>(rw.counter));
  out.push_back(std::make_unique<GlobalGetExpr>(rw.counter));
  if (weight == 1) {
    out.push_back(std::make_unique<ConvertExpr>(Opcode::I32Eqz));
  } else {
    out.push_back(std::make_unique<ConstExpr>(Const::I32(0)));
    out.push_back(std::make_unique<CompareExpr>(Opcode::I32LeS));
  }
  auto check = std::make_unique<IfExpr>();
  check->true_.exprs.push_back(std::make_unique<ConstExpr>(Const::I32(kInterruptEvery)));
  check->true_.exprs.push_back(std::make_unique<GlobalSetExpr>(rw.counter));
  add_check_call(check->true_.exprs, rw);
  out.push_back(std::move(check));
  return out;
}

uint32_t weight_of(uint64_t instructions) {
  return static_cast<uint32_t>(std::min<uint64_t>(1 + instructions / kInstructionsPerUnit, kInterruptEvery));
}

wabt::Index scratch_local(Rewrite& rw, bool wide) {
  std::optional<wabt::Index>& slot = wide ? rw.scratch64 : rw.scratch32;
  if (!slot) {
    slot = rw.func->GetNumParamsAndLocals();
    rw.func->local_types.AppendDecl(wide ? wabt::Type::I64 : wabt::Type::I32, 1);
  }
  return *slot;
}

// Before a bulk instruction whose count (on top of the stack) passes the
// bound: the count is kept in a scratch local, tested, and left in place.
wabt::ExprList bulk_check(Rewrite& rw, uint64_t bound, bool wide) {
  using namespace wabt;
  const Var local(scratch_local(rw, wide), Location());
  ExprList out;
  out.push_back(std::make_unique<LocalTeeExpr>(local));
  out.push_back(std::make_unique<LocalGetExpr>(local));
  if (wide) {
    out.push_back(std::make_unique<ConstExpr>(Const::I64(bound)));
    out.push_back(std::make_unique<CompareExpr>(Opcode::I64GtU));
  } else {
    out.push_back(std::make_unique<ConstExpr>(Const::I32(static_cast<uint32_t>(bound))));
    out.push_back(std::make_unique<CompareExpr>(Opcode::I32GtU));
  }
  auto check = std::make_unique<IfExpr>();
  add_check_call(check->true_.exprs, rw);
  out.push_back(std::move(check));
  return out;
}

// Whether the count of a bulk instruction is a constant within the bound:
// the instruction before it pushed it.
bool small_constant(const wabt::Expr* before, uint64_t bound) {
  if (!before || before->type() != wabt::ExprType::Const) return false;
  const wabt::Const& c = static_cast<const wabt::ConstExpr*>(before)->const_;
  if (c.type() == wabt::Type::I32) return c.u32() <= bound;
  if (c.type() == wabt::Type::I64) return c.u64() <= bound;
  return false;
}

// Adds the checks to one list and those nested in it (the nesting is
// bounded at load, see kMaxNesting); returns how many instructions the list
// held as written.
uint64_t add_checks(wabt::ExprList& list, Rewrite& rw) {
  using namespace wabt;
  uint64_t count = 0;
  const Expr* before = nullptr;
  for (auto it = list.begin(); it != list.end(); before = &*it, ++it) {
    Expr& e = *it;
    ++count;
    switch (e.type()) {
      case ExprType::Loop: {
        ExprList& body = static_cast<LoopExpr&>(e).block.exprs;
        const uint64_t n = add_checks(body, rw);
        count += n;
        body.splice(body.begin(), countdown(rw, weight_of(n)));
        break;
      }
      case ExprType::Block: count += add_checks(static_cast<BlockExpr&>(e).block.exprs, rw); break;
      case ExprType::If: {
        auto& branch = static_cast<IfExpr&>(e);
        count += add_checks(branch.true_.exprs, rw);
        count += add_checks(branch.false_, rw);
        break;
      }
      case ExprType::Try: {
        auto& t = static_cast<TryExpr&>(e);
        count += add_checks(t.block.exprs, rw);
        for (Catch& c : t.catches) count += add_checks(c.exprs, rw);
        break;
      }
      case ExprType::MemoryFill:
      case ExprType::MemoryCopy:
      case ExprType::MemoryInit: {
        if (small_constant(before, kBulkBytes)) break;
        // memory.init counts in i32 whatever the memory's index type.
        ExprList check = bulk_check(rw, kBulkBytes, rw.memory64 && e.type() != ExprType::MemoryInit);
        list.splice(it, check);
        break;
      }
      case ExprType::TableFill:
      case ExprType::TableCopy:
      case ExprType::TableInit:
      case ExprType::TableGrow: {
        if (small_constant(before, kBulkElements)) break;
        ExprList check = bulk_check(rw, kBulkElements, false);
        list.splice(it, check);
        break;
      }
      case ExprType::MemoryGrow: {
        if (small_constant(before, 0)) break;
        ExprList check;
        add_check_call(check, rw);
        list.splice(it, check);
        break;
      }
      default: break;
    }
  }
  return count;
}

// How deep a function may nest blocks, loops, ifs and trys. The rewrite and
// the engine's writer walk code once per level on the machine stack; past
// this depth a module is refused before any of them runs, in both modes.
constexpr uint32_t kMaxNesting = 4096;

// What one instance may reserve: each memory at most kMaxMemoryPages pages
// (the engine commits them as they grow), each table kMaxTableElements
// entries (committed when made) and kMaxGlobals globals. A declared minimum
// past a bound refuses the module; a maximum past it is lowered to it, so a
// growth beyond fails in the guest.
constexpr uint64_t kMaxMemoryPages = 16384;  // 1 GiB
constexpr uint64_t kMaxTableElements = 1048576;
constexpr size_t kMaxGlobals = 65536;

// Reads only the nesting of each function body: wabt's reader keeps no
// stack of its own for it.
class NestingProbe final : public wabt::BinaryReaderNop {
 public:
  std::optional<std::string> refusal;

  wabt::Result BeginFunctionBody(wabt::Index index, wabt::Offset) override {
    func_ = index;
    depth_ = 0;
    return wabt::Result::Ok;
  }
  wabt::Result OnBlockExpr(wabt::Type) override { return enter(); }
  wabt::Result OnLoopExpr(wabt::Type) override { return enter(); }
  wabt::Result OnIfExpr(wabt::Type) override { return enter(); }
  wabt::Result OnTryExpr(wabt::Type) override { return enter(); }
  wabt::Result OnEndExpr() override {
    if (depth_ > 0) --depth_;
    return wabt::Result::Ok;
  }
  wabt::Result OnDelegateExpr(wabt::Index) override { return OnEndExpr(); }
  // Errors are the real reader's to report.
  bool OnError(const wabt::Error&) override { return true; }

 private:
  wabt::Result enter() {
    if (++depth_ <= kMaxNesting) return wabt::Result::Ok;
    refusal = "function " + std::to_string(func_) + " nests blocks, loops and ifs deeper than " +
              std::to_string(kMaxNesting) + " levels";
    return wabt::Result::Error;
  }
  wabt::Index func_ = 0;
  uint32_t depth_ = 0;
};

// A malformed module is left to the real reader, which reports it.
std::optional<std::string> too_deep(const uint8_t* bytes, size_t size) {
  NestingProbe probe;
  const wabt::ReadBinaryOptions options(engine_features(), nullptr, false, true, false);
  (void)wabt::ReadBinary(bytes, size, &probe, options);
  return probe.refusal;
}

// A minimum past `bound` refuses; a missing or larger maximum is lowered to it.
std::optional<std::string> bound_limits(wabt::Limits& l, uint64_t bound, const char* what, size_t i,
                                        const char* unit) {
  if (l.initial > bound)
    return std::string(what) + " " + std::to_string(i) + " declares " + std::to_string(l.initial) + " " + unit +
           "; an instance may reserve at most " + std::to_string(bound) + " " + unit;
  if (!l.has_max || l.max > bound) {
    l.has_max = true;
    l.max = bound;
  }
  return std::nullopt;
}

std::optional<std::string> bound_reservations(wi::ModuleDesc& desc) {
  for (size_t i = 0; i < desc.memories.size(); ++i)
    if (auto refused = bound_limits(desc.memories[i].type.limits, kMaxMemoryPages, "memory", i, "pages"))
      return refused;
  for (size_t i = 0; i < desc.tables.size(); ++i)
    if (auto refused = bound_limits(desc.tables[i].type.limits, kMaxTableElements, "table", i, "elements"))
      return refused;
  if (desc.globals.size() > kMaxGlobals)
    return "the module declares " + std::to_string(desc.globals.size()) + " globals; an instance may hold at most " +
           std::to_string(kMaxGlobals);
  return std::nullopt;
}

// The first error only: validation goes on past it, the binary reader stops.
std::string error_text(const wabt::Errors& errors) {
  std::string text =
      errors.empty() ? "" : wabt::FormatErrorsToString({errors.front()}, wabt::Location::Type::Binary);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "invalid module" : text;
}

// The engine's verdict on a module as its author wrote it, read as a module
// that is not rewritten is: the text of its first error, or nothing when it
// is valid.
std::optional<std::string> invalid_as_written(const uint8_t* bytes, size_t size) {
  wi::ModuleDesc desc;
  wabt::Errors errors;
  const wabt::ReadBinaryOptions options(engine_features(), nullptr, false, true, false);
  if (wabt::Failed(wi::ReadBinaryInterp("<module>", bytes, size, options, &errors, &desc))) return error_text(errors);
  return std::nullopt;
}

// The counts of the module's own types, tables and globals: the rewrite
// appends one of each right after them.
struct OwnCounts {
  wabt::Index types = 0, tables = 0, globals = 0;
};

bool past(const wabt::Var& v, wabt::Index count) { return !v.is_index() || v.index() >= count; }

bool past(const wabt::FuncDeclaration& decl, const OwnCounts& n) {
  return decl.has_func_type && past(decl.type_var, n.types);
}

// Whether code or a constant expression names a type, table or global past
// the module's own; only an invalid module does.
bool names_past(const wabt::ExprList& list, const OwnCounts& n) {
  using namespace wabt;
  for (const Expr& e : list) {
    switch (e.type()) {
      case ExprType::GlobalGet:
        if (past(static_cast<const GlobalGetExpr&>(e).var, n.globals)) return true;
        break;
      case ExprType::GlobalSet:
        if (past(static_cast<const GlobalSetExpr&>(e).var, n.globals)) return true;
        break;
      case ExprType::TableGet:
        if (past(static_cast<const TableGetExpr&>(e).var, n.tables)) return true;
        break;
      case ExprType::TableSet:
        if (past(static_cast<const TableSetExpr&>(e).var, n.tables)) return true;
        break;
      case ExprType::TableGrow:
        if (past(static_cast<const TableGrowExpr&>(e).var, n.tables)) return true;
        break;
      case ExprType::TableSize:
        if (past(static_cast<const TableSizeExpr&>(e).var, n.tables)) return true;
        break;
      case ExprType::TableFill:
        if (past(static_cast<const TableFillExpr&>(e).var, n.tables)) return true;
        break;
      case ExprType::TableInit:
        if (past(static_cast<const TableInitExpr&>(e).table_index, n.tables)) return true;
        break;
      case ExprType::TableCopy: {
        const auto& c = static_cast<const TableCopyExpr&>(e);
        if (past(c.dst_table, n.tables) || past(c.src_table, n.tables)) return true;
        break;
      }
      case ExprType::CallIndirect: {
        const auto& c = static_cast<const CallIndirectExpr&>(e);
        if (past(c.table, n.tables) || past(c.decl, n)) return true;
        break;
      }
      case ExprType::ReturnCallIndirect: {
        const auto& c = static_cast<const ReturnCallIndirectExpr&>(e);
        if (past(c.table, n.tables) || past(c.decl, n)) return true;
        break;
      }
      case ExprType::CallRef:
        if (past(static_cast<const CallRefExpr&>(e).function_type_index, n.types)) return true;
        break;
      case ExprType::Block: {
        const Block& b = static_cast<const BlockExpr&>(e).block;
        if (past(b.decl, n) || names_past(b.exprs, n)) return true;
        break;
      }
      case ExprType::Loop: {
        const Block& b = static_cast<const LoopExpr&>(e).block;
        if (past(b.decl, n) || names_past(b.exprs, n)) return true;
        break;
      }
      case ExprType::If: {
        const auto& i = static_cast<const IfExpr&>(e);
        if (past(i.true_.decl, n) || names_past(i.true_.exprs, n) || names_past(i.false_, n)) return true;
        break;
      }
      case ExprType::Try: {
        const auto& t = static_cast<const TryExpr&>(e);
        if (past(t.block.decl, n) || names_past(t.block.exprs, n)) return true;
        for (const Catch& c : t.catches)
          if (names_past(c.exprs, n)) return true;
        break;
      }
      default: break;
    }
  }
  return false;
}

// Every place of a module that names a type, table or global.
bool module_names_past(const wabt::Module& m, const OwnCounts& n) {
  using namespace wabt;
  for (const Func* f : m.funcs)
    if (past(f->decl, n) || names_past(f->exprs, n)) return true;
  for (const Tag* t : m.tags)
    if (past(t->decl, n)) return true;
  for (const Global* g : m.globals)
    if (names_past(g->init_expr, n)) return true;
  for (const ElemSegment* seg : m.elem_segments) {
    if (seg->kind == SegmentKind::Active && past(seg->table_var, n.tables)) return true;
    if (names_past(seg->offset, n)) return true;
    for (const ExprList& item : seg->elem_exprs)
      if (names_past(item, n)) return true;
  }
  for (const DataSegment* seg : m.data_segments)
    if (names_past(seg->offset, n)) return true;
  for (const Export* e : m.exports) {
    if (e->kind == ExternalKind::Global && past(e->var, n.globals)) return true;
    if (e->kind == ExternalKind::Table && past(e->var, n.tables)) return true;
  }
  return false;
}

// The module with its checks: a () -> () type, a one-slot table for the
// instance to fill, and the countdown global are appended (no index of the
// module moves); every defined function and loop starts with a countdown.
// The appended items take the first indexes past the module's own, which
// only an invalid module names, and such a module would own the countdown
// after the rewrite: a module that names one is refused with the validator's
// text. The rest of the module as written is validated with the rewritten
// one, since a countdown leaves the operand stack as it found it (a failure
// then reports the validator's text for the module as written, too): a full
// validation here as well would cost a fifth of a shared module's load.
// Nothing appended is exported; the instance finds the table by its index.
bool make_interruptible(const uint8_t* bytes, size_t size, std::vector<uint8_t>& out, uint32_t& table_index,
                        std::string& error) {
  using namespace wabt;
  Module module;
  Errors errors;
  const ReadBinaryOptions options(engine_features(), nullptr, false, true, false);
  if (Failed(ReadBinaryIr("<module>", bytes, size, options, &errors, &module))) {
    // The IR reader stops at other faults than the engine's validating one.
    error = invalid_as_written(bytes, size).value_or(error_text(errors));
    return false;
  }
  const OwnCounts own{static_cast<Index>(module.types.size()), static_cast<Index>(module.tables.size()),
                      static_cast<Index>(module.globals.size())};
  if (module_names_past(module, own)) {
    error = invalid_as_written(bytes, size).value_or("the module names an index past its own");
    return false;
  }
  const Var type(static_cast<Index>(module.types.size()), Location());
  auto type_field = std::make_unique<TypeModuleField>();
  type_field->type = std::make_unique<FuncType>();
  module.AppendField(std::move(type_field));
  table_index = static_cast<uint32_t>(module.tables.size());
  const Var table(table_index, Location());
  auto table_field = std::make_unique<TableModuleField>();
  table_field->table.elem_limits.initial = 1;
  table_field->table.elem_limits.max = 1;
  table_field->table.elem_limits.has_max = true;
  module.AppendField(std::move(table_field));
  const Var counter(static_cast<Index>(module.globals.size()), Location());
  auto global_field = std::make_unique<GlobalModuleField>();
  global_field->global.type = Type::I32;
  global_field->global.mutable_ = true;
  global_field->global.init_expr.push_back(std::make_unique<ConstExpr>(Const::I32(kInterruptEvery)));
  module.AppendField(std::move(global_field));
  Rewrite rw{counter, table, type};
  for (const Memory* m : module.memories) rw.memory64 = rw.memory64 || m->page_limits.is_64;
  for (Index i = module.num_func_imports; i < module.funcs.size(); ++i) {
    rw.func = module.funcs[i];
    rw.scratch32.reset();
    rw.scratch64.reset();
    ExprList& body = rw.func->exprs;
    const uint64_t n = add_checks(body, rw);
    ExprList entry = countdown(rw, weight_of(n));
    body.splice(body.begin(), entry);
  }
  MemoryStream stream;
  if (Failed(WriteBinaryModule(&stream, &module, WriteBinaryOptions(engine_features(), true, false, false)))) {
    error = "failed to add interrupt checks to the module";
    return false;
  }
  out = std::move(stream.output_buffer().data);
  return true;
}

}  // namespace

std::string_view val_type_name(ValType type) noexcept {
  switch (type) {
    case ValType::I32: return "i32";
    case ValType::I64: return "i64";
    case ValType::F32: return "f32";
    case ValType::F64: return "f64";
    case ValType::V128: return "v128";
    case ValType::FuncRef: return "funcref";
    case ValType::ExternRef: return "externref";
    case ValType::Other: break;
  }
  return "ref";
}

struct WasmModule::Impl {
  wi::ModuleDesc desc;
  std::optional<uint32_t> interrupt_table;  // the rewrite's table, by index
};

WasmModule::WasmModule(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  for (const wi::ImportDesc& d : impl_->desc.imports)
    imports_.push_back(describe(d.type.module, d.type.name, *d.type.type));
  for (const wi::ExportDesc& d : impl_->desc.exports) exports_.push_back(describe("", d.type.name, *d.type.type));
}

WasmModule::~WasmModule() = default;

const ExternInfo* WasmModule::find_export(std::string_view name) const noexcept {
  for (const ExternInfo& e : exports_)
    if (e.name == name) return &e;
  return nullptr;
}

bool WasmEngine::compile(const uint8_t* bytes, size_t size, std::shared_ptr<const WasmModule>& out,
                         std::string& error, bool interruptible) {
  try {
    auto impl = std::make_unique<WasmModule::Impl>();
    const uint8_t* const original = bytes;
    const size_t original_size = size;
    std::vector<uint8_t> rewritten;
    if (std::optional<std::string> deep = too_deep(bytes, size)) {
      error = std::move(*deep);
      return false;
    }
    if (interruptible) {
      uint32_t table = 0;
      if (!make_interruptible(bytes, size, rewritten, table, error)) return false;
      impl->interrupt_table = table;
      bytes = rewritten.data();
      size = rewritten.size();
    }
    wabt::Errors errors;
    const wabt::ReadBinaryOptions options(engine_features(), nullptr, false, true, false);
    if (wabt::Failed(wi::ReadBinaryInterp("<module>", bytes, size, options, &errors, &impl->desc))) {
      error = error_text(errors);
      if (interruptible) error = invalid_as_written(original, original_size).value_or(error);
      return false;
    }
    if (std::optional<std::string> refused = bound_reservations(impl->desc)) {
      error = std::move(*refused);
      return false;
    }
    out = std::make_shared<WasmModule>(std::move(impl));
    return true;
  } catch (...) {
    error = exception_text("compile");
    return false;
  }
}

struct WasmInstance::Impl {
  std::shared_ptr<const WasmModule> module;
  wi::Store store{engine_features()};
  wi::Instance::Ptr instance;
  std::vector<wi::Func::Ptr> exported_funcs;  // by export position; null for other kinds
  std::vector<std::vector<ValType>> param_types;
  std::vector<std::vector<ValType>> result_types;
  wi::Memory::Ptr memory;
  std::vector<HostFunction> hosts;  // kept alive with the store's host functions
  InterruptCheck interrupt;
};

WasmInstance::WasmInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WasmInstance::~WasmInstance() = default;

std::unique_ptr<WasmInstance> WasmInstance::instantiate(std::shared_ptr<const WasmModule> module,
                                                        const ImportResolver& resolve, std::string& error,
                                                        InterruptCheck interrupt) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->module = module;
    if (module->impl().interrupt_table) impl->interrupt = std::move(interrupt);
    const InterruptCheck* check = &impl->interrupt;
    wi::Store& store = impl->store;
    wi::Module::Ptr mod = wi::Module::New(store, module->impl().desc);
    wi::RefVec imports;
    impl->hosts.reserve(module->imports().size());
    for (size_t i = 0; i < module->imports().size(); ++i) {
      const ExternInfo& want = module->imports()[i];
      std::optional<HostFunction> host;
      if (want.kind == ExternKind::Func && integer_signature(want)) host = resolve(want);
      if (!host) {
        error = "unknown import `" + want.module + "::" + want.name + "`";
        return nullptr;
      }
      impl->hosts.push_back(std::move(*host));
      const HostFunction* fn = &impl->hosts.back();
      const std::vector<ValType> params = want.params, results = want.results;
      const auto& ft = static_cast<const wi::FuncType&>(*mod->import_types()[i].type);
      auto callback = [fn, check, params, results](wi::Thread& thread, const wi::Values& in, wi::Values& out,
                                                   wi::Trap::Ptr* out_trap) -> wabt::Result {
        // An interruptible guest is stopped on entry to any host function,
        // however seldom its loops reach a countdown's check.
        if (*check) {
          std::string why;
          if (!(*check)(why)) {
            *out_trap = wi::Trap::New(thread.store(), why);
            return wabt::Result::Error;
          }
        }
        GuestMemory memory;
        if (wi::Instance* caller = thread.GetCallerInstance(); caller && !caller->memories().empty()) {
          wi::Memory::Ptr m = thread.store().UnsafeGet<wi::Memory>(caller->memories()[0]);
          memory.data = m->UnsafeData();
          memory.size = m->ByteSize();
        }
        uint64_t args[16] = {};
        uint64_t res[4] = {};
        for (size_t k = 0; k < params.size() && k < 16; ++k) args[k] = from_wabt(params[k], in[k]);
        std::string trap;
        bool ok;
        try {
          ok = (*fn)(memory, args, res, trap);
        } catch (...) {
          trap = exception_text("host function");
          ok = false;
        }
        if (!ok) {
          *out_trap = wi::Trap::New(thread.store(), trap);
          return wabt::Result::Error;
        }
        out.resize(results.size());
        for (size_t k = 0; k < results.size() && k < 4; ++k) out[k] = to_wabt(results[k], res[k]);
        return wabt::Result::Ok;
      };
      wi::HostFunc::Ptr hf = wi::HostFunc::New(store, ft, callback);
      imports.push_back(hf.ref());
    }
    wi::Trap::Ptr trap;
    impl->instance = wi::Instance::Instantiate(store, mod.ref(), imports, &trap);
    if (!impl->instance) {
      error = trap ? trap->message() : "instantiation failed";
      return nullptr;
    }
    const std::vector<ExternInfo>& exports = module->exports();
    impl->exported_funcs.resize(exports.size());
    impl->param_types.resize(exports.size());
    impl->result_types.resize(exports.size());
    for (size_t i = 0; i < exports.size(); ++i) {
      const wi::Ref ref = impl->instance->exports()[i];
      if (exports[i].kind == ExternKind::Func) {
        impl->exported_funcs[i] = store.UnsafeGet<wi::Func>(ref);
        impl->param_types[i] = exports[i].params;
        impl->result_types[i] = exports[i].results;
      } else if (exports[i].kind == ExternKind::Memory && exports[i].name == "memory") {
        impl->memory = store.UnsafeGet<wi::Memory>(ref);
      }
    }
    if (const std::optional<uint32_t> slot = module->impl().interrupt_table) {
      auto callback = [check](wi::Thread& thread, const wi::Values&, wi::Values&,
                              wi::Trap::Ptr* out_trap) -> wabt::Result {
        std::string trap;
        if (!*check || (*check)(trap)) return wabt::Result::Ok;
        *out_trap = wi::Trap::New(thread.store(), trap);
        return wabt::Result::Error;
      };
      wi::HostFunc::Ptr hf = wi::HostFunc::New(store, wi::FuncType({}, {}), callback);
      store.UnsafeGet<wi::Table>(impl->instance->tables().at(*slot))->Set(store, 0, hf.ref());
    }
    return std::unique_ptr<WasmInstance>(new WasmInstance(std::move(impl)));
  } catch (...) {
    error = exception_text("instantiate");
    return nullptr;
  }
}

std::optional<size_t> WasmInstance::typed_export(std::string_view name, const std::vector<ValType>& params,
                                                 const std::vector<ValType>& results, std::string& error) const {
  const std::vector<ExternInfo>& exports = impl_->module->exports();
  for (size_t i = 0; i < exports.size(); ++i) {
    if (exports[i].name != name) continue;
    if (exports[i].kind != ExternKind::Func) {
      error = "export `" + std::string(name) + "` is not a function";
      return std::nullopt;
    }
    if (exports[i].params != params || exports[i].results != results) {
      error = "export `" + std::string(name) + "` has another function type";
      return std::nullopt;
    }
    return i;
  }
  error = "failed to find function export `" + std::string(name) + "`";
  return std::nullopt;
}

bool WasmInstance::has_memory_export(std::string_view name) const {
  return name == "memory" && impl_->memory;
}

bool WasmInstance::call(size_t func, const std::vector<uint64_t>& args, std::vector<uint64_t>& results,
                        std::string& error) {
  Impl& impl = *impl_;
  try {
    const std::vector<ValType>& pt = impl.param_types[func];
    const std::vector<ValType>& rt = impl.result_types[func];
    wi::Values params;
    params.reserve(pt.size());
    for (size_t i = 0; i < pt.size(); ++i) params.push_back(to_wabt(pt[i], i < args.size() ? args[i] : 0));
    wi::Values out;
    wi::Trap::Ptr trap;
    // Func::Call on the store makes a new engine thread for this entry: a
    // thread that trapped keeps its frames, and reusing it would exhaust its
    // call stack after enough traps.
    if (wabt::Failed(impl.exported_funcs[func]->Call(impl.store, params, out, &trap))) {
      error = trap ? trap->message() : "call failed";
      impl.store.Collect();
      return false;
    }
    results.resize(rt.size());
    for (size_t i = 0; i < rt.size() && i < out.size(); ++i) results[i] = from_wabt(rt[i], out[i]);
    return true;
  } catch (...) {
    error = exception_text("call");
    return false;
  }
}

GuestMemory WasmInstance::memory() {
  GuestMemory m;
  if (impl_->memory) {
    m.data = impl_->memory->UnsafeData();
    m.size = impl_->memory->ByteSize();
  }
  return m;
}

}  // namespace qx::wasm
