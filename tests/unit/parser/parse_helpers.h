#pragma once
// Shared helpers: parse a text and show the tree or the error compactly.
#include <string>
#include <string_view>

#include "lexer/token.h"
#include "parser/ast_print.h"
#include "parser/parser.h"

namespace qx::test {

inline ParseResult<StmtList> parse_text(std::string_view src, std::string_view path = "t.qx") {
  Parser p = Parser::with_path(path, src, tokenize(Lexer::new_(src)));
  return p.parse_program();
}

// The printed program, or "L:C: message" for a syntax error.
inline std::string parse_show(std::string_view src, SexprOptions opt = {}) {
  auto r = parse_text(src);
  if (!r) {
    const SyntaxError& e = r.error();
    return std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
  }
  return to_sexpr(*r, opt);
}

// A case of a table: a source text and what parse_show gives for it.
struct ParseCase {
  const char* source;
  const char* expected;
};

inline std::string describe(const ParseCase& c) { return std::string("source: ") + c.source; }

}  // namespace qx::test
