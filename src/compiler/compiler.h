#pragma once
// The compiler: syntax tree (parser/ast.h) to Chunk (bytecode/chunk.h).
//
// One Compiler builds one chunk: the top level of a program, or (nested) one
// function or method body. A pre-pass over the top-level statements checks
// declared names and collects every constant the program defines; then one
// pass emits the instructions. Registers are never reused: every intermediate
// value gets its own, and the chunk's register count is the final counter.
// The instruction sequences are fixed (runtime errors name instruction
// indexes), so nothing here merges or reorders instructions.
//
//   Compiler c = Compiler::for_source(path, base_dir);
//   Result<Rc<Chunk>, CompileError> chunk = std::move(c).compile_program(stmts);
//
// Recursion: expressions and blocks are compiled recursively, except chains
// along the first child of a node (left operands of binary operators, callees
// of calls, bases of member chains), which are compiled in a loop: the parser
// builds those without recursion, so they can be arbitrarily long. Other
// nesting ends in a CompileError ("Nesting is too deep to compile: ...") past
// kMaxNesting levels or when the thread's native stack runs low, never in a
// stack overflow.
//
// Errors: the steps behind compile_program keep the error in the compiler and
// return a small status (see Status), so the recursion's frames stay small;
// the entry points turn it into the CompileError of their Result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "bytecode/chunk.h"
#include "parser/ast.h"
#include "value/result.h"
#include "value/value.h"

namespace qx {

struct CompileError {
  std::string file;
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // "{file}:{line}:{column}: Compilation error: {message}"
  std::string to_string() const;
};

template <class T>
using CompileResult = Result<T, CompileError>;

// ---- naming rules ------------------------------------------------------------
// A constant name matches [A-Z][A-Za-z0-9_]*; every other name is plain.
enum class NameClass : uint8_t { Plain, Constant };
// Fails (message only) for an empty name or a capitalised name holding other
// characters.
Result<NameClass> classify_name(std::string_view name);
// classify_name, and a constant name fails with the `label` message.
Result<void> check_not_constant_name(std::string_view name, std::string_view label);

// ---- regular-expression literals -----------------------------------------------
// Builds the Regex value of a literal at compile time: the value, or the whole
// error message ("Regular expression compilation failed: ..."). The engine
// lives with the virtual machine, above this library, so the program installs
// it at start-up. Without one, literals become Regex values without a compiled
// matcher and the pattern is checked when first used.
using RegexBuilder = Result<Value> (*)(std::string_view pattern, std::string_view flags);
void set_regex_builder(RegexBuilder builder);
RegexBuilder regex_builder();

// A source position: the file of the node, a line and a column.
struct SourcePos {
  std::string_view file;
  uint64_t line = 0;
  uint64_t column = 0;
};

// Outcome of one compile step inside the compiler. A failing step records its
// CompileError in the compiler and returns Failed{}; keeping the error out of
// the return values keeps the recursion's frames small.
struct Failed {
  template <class T>
  operator std::optional<T>() const {  // NOLINT: converts to every step result
    return std::nullopt;
  }
};
struct [[nodiscard]] Status {
  Status() = default;
  Status(Failed) : ok(false) {}  // NOLINT
  explicit operator bool() const { return ok; }
  bool ok = true;
};
using MaybeReg = std::optional<uint32_t>;

// Address range of a thread's native stack.
struct StackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

class Compiler {
 public:
  // Nesting of expressions and blocks that the compiler follows recursively.
  // The parser stops at 1000 levels of its own, which give at most about 4000
  // here. Independently, compilation stops with the same error when less than
  // kStackReserve bytes of the thread's native stack remain (sanitizer builds
  // and small thread stacks reach that first).
  static constexpr size_t kMaxNesting = 6000;
  static constexpr uintptr_t kStackReserve = 256 * 1024;

  struct LoopContext {
    std::string label;
    std::vector<uint32_t> break_jumps;
    std::vector<uint32_t> continue_jumps;
    uint32_t continue_target = 0;
    size_t open_tries_at_entry = 0;  // try blocks open outside the loop
    uint32_t body_registers = 0;     // the first register of the body
    bool holds = false;              // its turns hold their releases (see hold_releases_)
  };

  // `Compiler::new` (a C++ keyword): source path and base directory path.
  static Compiler new_compiler(std::string source_path, std::string base_dir);
  // The same with the base directory as text.
  static Compiler for_source(std::string source_path, std::string_view base_dir);

  Compiler(Compiler&&) noexcept = default;
  Compiler& operator=(Compiler&&) noexcept = default;

  // A whole program; the chunk ends with ReturnEmpty. Consumes the compiler.
  CompileResult<Rc<Chunk>> compile_program(const StmtList& stmts) &&;
  // Code whose value is wanted: the chunk returns its last statement's value.
  CompileResult<Rc<Chunk>> compile_for_eval(const StmtList& stmts) &&;

  // ---- shared machinery ---------------------------------------------------------
  uint32_t alloc_register();
  uint32_t emit_load_const(Value value);
  uint32_t emit(const Instr& instr);
  uint32_t emit_spanned(const Instr& instr, const InstrSpan& span);
  uint32_t emit_at(const Instr& instr, const Expr& node);
  uint32_t emit_jump();
  uint32_t emit_jump_if_false(uint32_t cond, const Expr& node);
  void patch_jump(uint32_t index, uint32_t target);
  void push_loop(std::string_view label, uint32_t continue_target);
  void pop_loop(uint32_t break_target);
  uint32_t here() const { return static_cast<uint32_t>(chunk_->code.size()); }

 private:
  Compiler(std::string source_path, std::string base_dir);
  // The compiler of a function body defined in `parent`: the same source path,
  // base directory and top-level constants.
  struct NestedTag {};
  Compiler(const Compiler& parent, NestedTag);

  // ---- fallible steps (see Status) -------------------------------------------------
  std::optional<NameClass> classify_name_at(std::string_view name, SourcePos pos);
  Status check_not_constant_name_at(std::string_view name, std::string_view label, SourcePos pos);
  Status check_define_constant(std::string_view name, SourcePos pos);
  std::optional<Instr> define_variable(std::string_view name, uint32_t src, SourcePos pos, bool declare);
  std::optional<Instr> declare_variable(std::string_view name, uint32_t src, SourcePos pos,
                                        std::string_view label);
  // `sym` is left empty for an empty or "_" name.
  Status declare_loop_variable(std::string_view name, SourcePos pos, std::string_view label,
                               std::optional<uint32_t>& sym);
  MaybeReg declare_catch_variable(std::string_view name, SourcePos pos);

  // ---- expressions ----------------------------------------------------------------
  struct Target {
    bool member = false;
    std::string_view name;  // variable
    uint32_t symbol = 0;    // variable
    uint32_t object = 0;    // member
    uint32_t key = 0;       // member
  };

  MaybeReg compile_expr(const Expr& expr);
  MaybeReg compile_assign(const Expr& target, const Expr& value);
  MaybeReg compile_incdec(const Expr& operand, int8_t delta, bool prefix, const Expr& whole);
  MaybeReg compile_member_chain(const ExprList& parts, size_t count);
  std::optional<Target> resolve_target(const Expr& expr, std::optional<std::string_view> label);
  uint32_t load_target(const Target& target, const Expr& node);
  Status store_target(const Target& target, uint32_t value, const Expr& node, bool define);

  // ---- statements -------------------------------------------------------------------
  Status compile_stmt(const Stmt& stmt);
  Status compile_block(const StmtList& stmts);
  MaybeReg compile_block_value(const StmtList& stmts);
  Status compile_loop_jump(std::string_view label, bool is_break);

  // ---- functions and classes --------------------------------------------------------
  MaybeReg compile_function(std::string_view name, const std::vector<ParamDecl>& params,
                                           const StmtList& body);
  MaybeReg compile_class(std::string_view name, const MemberTable& members);
  std::optional<Value> compile_param_default(const Expr& expr);
  Status compile_function_body(const std::vector<ParamDecl>& params, const StmtList& body,
                               std::vector<Param>& out);


  // Errors and positions.
  Failed fail(SourcePos pos, std::string message);
  Failed fail(const Expr& node, std::string message);
  Failed fail_nesting(SourcePos pos);
  Failed fail_from(Compiler& nested);  // takes over a nested compiler's error
  CompileError take_error();
  SourcePos pos_of(const Expr& node) const { return {node.file.str(), node.line, node.column}; }
  SourcePos chunk_start() const { return {chunk_->source_path, 1, 1}; }
  uint32_t emit_pos(const Instr& instr, SourcePos pos);

  // Pre-pass over the top-level statements.
  Status prepass(std::span<const Stmt> stmts);

  // Expression kinds compiled out of line (keeps compile_expr's frame small).
  MaybeReg compile_child(const ExprPtr& child);
  // Finish a node whose first child (left operand, callee, chain base) is
  // already in a register.
  MaybeReg finish_binary(const Expr& expr, uint32_t left);
  MaybeReg finish_call(const Expr& expr, uint32_t callee);
  MaybeReg finish_property(const Expr& expr, uint32_t base);
  MaybeReg compile_new(const Expr& expr);
  MaybeReg compile_regex(const Expr& expr);
  MaybeReg compile_array(const Expr& expr);
  MaybeReg compile_object(const Expr& expr);
  MaybeReg compile_compound(const Expr& expr);
  MaybeReg compile_match(const Expr& expr);
  MaybeReg compile_expr_kind(const Expr& expr);
  MaybeReg compile_leaf(const Expr& expr);
  MaybeReg compile_name_read(std::string_view name, const Expr& at);
  MaybeReg compile_expression_list(const Expr& expr);
  MaybeReg compile_unary(const Expr& expr);

  // Statement kinds; those that yield a value return its register.
  MaybeReg compile_stmt_value(const Stmt& stmt, bool as_value);
  MaybeReg compile_stmt_kind(const Stmt& stmt, bool as_value);

  // ---- letting temporaries go ------------------------------------------------------
  // No register holds a value past the statement that used it: a statement
  // ends by emptying the registers it wrote that may still hold one (an
  // expression statement's Discard, or the same work done by the statement's
  // last StoreVar, DefineConst or Print), a condition's registers are
  // emptied by its JumpIfFalse on either path, a catch empties its try
  // block's, a loop all of its own once it is left. So what a script drops
  // is released when its last variable lets go. A register is Live until
  // such a release covers it; one loaded with a scalar constant never holds
  // anything.
  enum class RegState : uint8_t { Live, Scalar, Released };
  struct Release {
    uint32_t first = 0;
    uint32_t count = 0;  // 0: nothing to release
  };
  // The span of the Live registers of [from, to); `mark` records them as
  // released.
  Release live_registers(uint32_t from, uint32_t to, bool mark);
  // The span of [from, to) that may hold a value, released or not: for
  // paths that skipped the statements' own releases.
  Release any_registers(uint32_t from, uint32_t to) const;
  void end_statement(const Stmt& stmt, uint32_t first, uint32_t code_start, uint32_t value);
  void keep_refilled_registers(uint32_t first, uint32_t code_start);
  uint32_t emit_deciding_jump(uint32_t cond, const Expr& node, uint32_t from);
  bool turns_run_no_script(const StmtList& body, const Expr* condition) const;
  MaybeReg compile_simple_stmt(const Stmt& stmt, bool as_value);
  MaybeReg compile_definition(const Stmt& stmt);
  MaybeReg compile_loop_stmt(const Stmt& stmt, bool as_value);
  Failed fail_stmt_nesting(const Stmt& stmt);
  MaybeReg compile_let(const LetStmt& s);
  MaybeReg compile_declare(const DeclareStmt& s);
  MaybeReg compile_use(const UseStmt& s);
  MaybeReg compile_if(const IfStmt& s, bool as_value);
  MaybeReg compile_try(const TryStmt& s, bool as_value);
  Status compile_while(const WhileStmt& s);
  Status compile_loop(const LoopStmt& s);
  Status compile_for(const ForStmt& s);
  Status compile_for_count(const ForCountStmt& s);
  Status compile_for_range(const ForRangeStmt& s);
  Status compile_for_destructure(const ForDestructureStmt& s);
  Status compile_loop_body(const StmtList& body, std::string_view label, uint32_t top);
  std::optional<Value> param_default_value(const Expr& expr);

  Rc<Chunk> chunk_;
  std::string base_dir_;  // as given; nested compilers get a copy
  std::vector<LoopContext> loops_;
  // Shared read-only between a compiler and its nested compilers.
  std::shared_ptr<const std::unordered_set<std::string>> global_constants_;
  std::unordered_set<std::string> defined_constants_;
  size_t open_tries_ = 0;
  uint32_t next_register_ = 0;
  std::vector<RegState> reg_state_;  // by register
  // The one statement of the body of the `for` loop being compiled, if the
  // body has one (see keep_refilled_registers).
  const Stmt* sole_for_body_stmt_ = nullptr;
  // Inside a loop whose turns run no script code: statements and conditions
  // leave their registers Live for the loop's own release.
  bool hold_releases_ = false;
  // Compiling a block whose value an expression reads (not the value a
  // function or an evaluated unit ends with, after which the frame ends).
  bool in_expression_value_ = false;
  bool in_function_ = false;
  std::optional<CompileError> error_;  // set by the failing step
  size_t nesting_ = 0;  // carried into nested compilers: they share the native stack
  StackBounds stack_;  // of the compiling thread; {0, 0} when unknown
  // Frames at or above it skip the stack measure; below it stack_ is looked
  // up first (UINTPTR_MAX once it is). 0 leaves stack_ as it is.
  uintptr_t stack_line_ = 0;
  void start_stack_guard();
  void look_up_stack();
  std::vector<const Expr*> spine_;  // pending nodes of left-spine chains, see compile_expr

  friend class NestingScope;
};

// The final statement of a unit when it is one bare name (at the top level
// the parser reads a name alone as a declaration), else null. Where the
// unit's value is wanted that name is read, not reset to Empty: `eval("n")`
// gives n's value and leaves n as it was.
const DeclareStmt* final_bare_name(const StmtList& stmts);

// The front end in one call, for program entries: directive, lexer, parser
// and compile_program of the text of the file at `path`. The base directory
// is the directory holding `path` ("." when it has none). The error is the
// display text of the first error (syntax or compile), or the refusal of a
// template file.
Result<Rc<Chunk>, std::string> compile_file_text(std::string_view path, std::string_view text);
// The same with an explicit base directory; `for_eval` picks compile_for_eval.
Result<Rc<Chunk>, std::string> compile_source_text(std::string_view path, std::string_view base_dir,
                                                   std::string_view text, bool for_eval = false);

}  // namespace qx
