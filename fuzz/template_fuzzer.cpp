// Renders arbitrary text as a template file: a `# TPL` source (or, without
// the directive, the whole input as the template body) becomes one print of
// the rendered text, compiled and run in a sandboxed Vm with a step budget.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "compiler/compiler.h"
#include "fuzz_support.h"
#include "parser/ast.h"
#include "source/source.h"

namespace {

void render(std::string_view body, std::uint64_t first_line) {
  qx::StmtList program;
  qx::SourcePath file{std::string("fuzz.tpl")};
  auto expr = std::make_unique<qx::Expr>(file, first_line, 1, qx::TemplateStringExpr{std::string(body)});
  program.emplace_back(qx::PrintStmt{std::move(expr)});
  auto chunk = qx::Compiler::for_source("fuzz.tpl", ".").compile_for_eval(program);
  if (!chunk.ok()) {
    if (chunk.error().message.empty()) qx::fuzz::fail("template compile error without message");
    return;
  }
  const qx::fuzz::CycleLeakWaiver waiver(qx::fuzz::may_store_cycles(body));
  qx::fuzz::run_sandboxed(*chunk);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qx::fuzz::deny_all_capabilities();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto source = qx::parse_source_directive("fuzz.tpl", raw);
  if (source.ok() && source->is_template) render(source->text, source->first_line);
  else render(raw, 1);
  return 0;
}
