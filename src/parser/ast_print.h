#pragma once
// A compact S-expression form of the syntax tree, for tests and debugging.
//
//   1 + 2 * x        (+ 1 (* 2 x))
//   -x               (- 0 x)
//   a.b[0]           (. a "b" 0)
//   f(1, 2)          (call f 1 2)
//   (a, b = 1) -> a  (fn "" (a b=1) a)
//   let x = 1        (let x 1)
//   if c {} else {}  (if c (do) (do))
//
// Floats always show a point (1.0), strings are quoted with C escapes,
// templates in backquotes, statement lists as (do ...). With `positions`,
// every expression is followed by @line:column.
#include <string>

#include "parser/ast.h"

namespace qx {

struct SexprOptions {
  bool positions = false;
};

std::string to_sexpr(const Expr& expr, SexprOptions options = {});
std::string to_sexpr(const Stmt& stmt, SexprOptions options = {});
// Statements separated by one blank.
std::string to_sexpr(const StmtList& program, SexprOptions options = {});

}  // namespace qx
