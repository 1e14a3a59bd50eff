// Feeds arbitrary bytes through the front end as every caller does: the
// source directive, the lexer, the parser and the compiler. Any crash, sanitizer report or
// broken invariant below is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bytecode/verify.h"
#include "compiler/compiler.h"
#include "lexer/token.h"
#include "parser/ast_print.h"
#include "parser/parser.h"
#include "source/source.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void check_tokens(const std::vector<qx::Token>& tokens, std::string_view text) {
  std::uint64_t previous_end = 0;
  for (const qx::Token& t : tokens) {
    if (t.start > t.end || t.end > text.size()) fail("token outside the text");
    if (t.start < previous_end) fail("tokens overlap or go backwards");
    if (t.line == 0 || t.column == 0) fail("token position counts from 1");
    if (static_cast<std::size_t>(t.kind) >= qx::kTokenKindCount || t.kind == qx::TokenKind::Eof) {
      fail("token kind out of range");
    }
    previous_end = t.end;
  }
}

void parse_text(std::string_view path, std::string_view text) {
  std::vector<qx::Token> tokens = qx::tokenize(qx::Lexer::new_(text));
  check_tokens(tokens, text);
  const std::size_t count = tokens.size();
  qx::Parser parser = qx::Parser::with_path(path, text, std::move(tokens));
  auto program = parser.parse_program();
  if (program.ok()) {
    if (parser.depth() != 0) fail("block depth not back at 0 after a successful parse");
    if (parser.position() != count) fail("successful parse left tokens unread");
    // Walk the whole tree once (the printer touches every node).
    std::string printed = qx::to_sexpr(*program);
    (void)printed;
    // Every tree the parser accepts must compile or fail with a compile error.
    auto chunk = qx::Compiler::for_source(std::string(path), ".").compile_program(*program);
    if (chunk.ok()) {
      if (!qx::verify_chunk(**chunk).ok()) fail("compiled chunk breaks its invariants");
    } else if (chunk.error().message.empty()) {
      fail("compile error without message");
    }
  } else {
    const qx::SyntaxError& e = program.error();
    if (e.line == 0 || e.column == 0) fail("syntax error position counts from 1");
    if (e.message.empty()) fail("syntax error without message");
    if (e.file != path) fail("syntax error names another file");
    std::string shown = e.to_string();
    (void)shown;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // The lexer and parser must cope with any bytes, valid UTF-8 or not.
  parse_text("fuzz.qx", raw);
  auto file = qx::parse_source_directive("fuzz.qx", raw);
  if (file.ok() && !file->is_template && file->text != raw) parse_text("fuzz.qx", file->text);
  return 0;
}
