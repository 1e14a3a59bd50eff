#pragma once
// Helpers shared by the compiler's source files; not part of its interface.
#include "compiler/compiler.h"

// QXC_TRY(var, step): runs a step returning std::optional; on failure returns
// Failed{} from the enclosing step, else binds the value to `var`.
#define QXC_TRY(var, expr)         \
  auto qxc_##var = (expr);         \
  if (!qxc_##var) return ::qx::Failed{}; \
  auto var = *std::move(qxc_##var)
// QXC_CHECK(step): the same for a Status step.
#define QXC_CHECK(expr)                        \
  do {                                         \
    if (!(expr)) return ::qx::Failed{};        \
  } while (0)

// Keeps a step out of its caller's frame: the compiler recurses through its
// callers, and an inlined step's locals would sit on every level.
#define QX_NOINLINE [[gnu::noinline]]

namespace qx {

// Counts one level of recursive compilation for the lifetime of the scope.
class NestingScope {
 public:
  explicit NestingScope(Compiler& c) : c_(c) { ++c_.nesting_; }
  ~NestingScope() { --c_.nesting_; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
  bool too_deep() const {
    if (c_.nesting_ > Compiler::kMaxNesting) return true;
    // Only a frame inside the known stack is measured (code running on a
    // stack of its own is left to the level count).
    const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (frame >= c_.stack_line_) return false;
    if (c_.stack_line_ != UINTPTR_MAX) c_.look_up_stack();
    const StackBounds& s = c_.stack_;
    return frame >= s.low && frame < s.high && frame - s.low < Compiler::kStackReserve;
  }

 private:
  Compiler& c_;
};

// Stands in for a child the parser always fills but a hand-built tree may
// leave out: it compiles as the `empty` expression.
const Expr& missing_expr();
inline const Expr& or_missing(const ExprPtr& p) { return p ? *p : missing_expr(); }

// The expression a statement takes its position from, or null when the
// statement has none (`use`, `declare`, `fn`, `class`, `loop`, `break`,
// `continue`, `empty`).
const Expr* stmt_position(const Stmt& s);

}  // namespace qx
