// The whole front end in one call, for program entries and tests.
#include <string>

#include "compiler/compiler.h"
#include "lexer/token.h"
#include "parser/parser.h"
#include "source/source.h"

namespace qx {

// Each stage runs only if the one before it succeeded, and a failure comes back as plain text, so
// callers see one error string whichever stage stopped.
Result<Rc<Chunk>, std::string> compile_source_text(std::string_view path, std::string_view base_dir,
                                                   std::string_view text, bool for_eval) {
  auto source = parse_source_directive(path, text);
  if (!source.ok()) return err(std::move(source).error());
  // Checked before tokenizing, so a template's text never reaches the lexer or parser. The message
  // carries a fixed position of 1:1.
  if (source->is_template) {
    return err(std::string(path) + ":1:1: `TPL` mode cannot be compiled directly as a normal script");
  }
  auto tokens = tokenize_refusing_unterminated(path, source->text);
  if (!tokens.ok()) return err(tokens.error().to_string());
  Parser parser = Parser::with_path(path, source->text, std::move(tokens).value());
  auto program = parser.parse_program();
  if (!program.ok()) return err(program.error().to_string());
  Compiler compiler = Compiler::for_source(std::string(path), base_dir);
  // Both entry points are rvalue-qualified and use the compiler up, so exactly one of them can run
  // on it.
  auto chunk = for_eval ? std::move(compiler).compile_for_eval(*program) : std::move(compiler).compile_program(*program);
  if (!chunk.ok()) return err(chunk.error().to_string());
  return std::move(chunk).value();
}

Result<Rc<Chunk>, std::string> compile_file_text(std::string_view path, std::string_view text) {
  size_t slash = path.rfind('/');
  // `a/b/x` gives `a/b` and `x` gives `.`. For `/x` the slash is at 0, where the substring would
  // be empty, so the root is spelled out.
  std::string base = slash == std::string_view::npos ? std::string(".")
                     : slash == 0                    ? std::string("/")
                                                     : std::string(path.substr(0, slash));
  return compile_source_text(path, base, text, false);
}

}  // namespace qx
