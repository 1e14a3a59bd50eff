// `include`, `include_once` and the compilation of template fragments.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "compiler/compiler.h"
#include "lexer/token.h"
#include "parser/parser.h"
#include "source/source.h"
#include "value/path.h"
#include "vm/builtins_internal.h"
#include "vm/compile_cache.h"
#include "vm/permissions.h"

namespace qx {

namespace {

// The canonical form of `path`, or its lexical normal form when the file
// system cannot give one (a missing file).
std::string canonical_or_normal(const std::string& path) {
  // Given a null buffer, realpath allocates the result itself, so it is copied and then freed
  // here.
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  return normalize_path(path);
}

// The character after the prefix must be a slash: for dir "/srv/app", "/srv/app/x" is inside but
// "/srv/app2/x" is not. The root directory needs its own case because it already ends in the slash
// that the test looks for.
bool inside_dir(const std::string& path, const std::string& dir) {
  if (dir == "/") return true;
  return path == dir || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

}  // namespace

// An empty include_root falls back to base_dir. The result takes the same canonical form as the
// path it is compared with, otherwise a root reached through a link would not match its own files.
std::string Vm::trusted_root() const {
  return canonical_or_normal(display_path(normalize_path(include_root.empty() ? base_dir : include_root)));
}

bool Vm::inside_trusted_root(const std::string& path) const {
  return inside_dir(canonical_or_normal(path), trusted_root());
}

// Without `fs`, a script may still include its own code: files inside its
// include root (links followed), nothing else.
Result<void, VmError> Vm::require_include_access(const std::string& resolved, uint64_t instruction) const {
  // The path check comes first and applies even when `fs` is granted or the file lies inside the
  // root.
  QX_TRY_VOID(require_path_capability(resolved, instruction));
  if (capability_allowed(Capability::Fs)) return {};
  if (inside_trusted_root(resolved)) return {};
  return require_capability(Capability::Fs, instruction);
}

Result<Value, VmError> Vm::include_file(std::span<const Value> args, uint64_t instruction, bool once) {
  const std::string label = once ? "include_once" : "include";
  const std::string argument = arg_text(args, 0);
  if (argument.empty()) return builtin_error(*this, instruction, label + "() requires a file path argument");
  const std::string resolved = resolve_script_path(argument);
  QX_TRY_VOID(require_include_access(resolved, instruction));
  if (once) {
    char* real = ::realpath(resolved.c_str(), nullptr);
    if (!real) {
      // errno is saved before the message is built, because the string work may change it.
      const int code = errno;
      return builtin_error(*this, instruction,
                           "Failed to resolve include_once file `" + argument + "`: " + std::strerror(code) +
                               " (os error " + std::to_string(code) + ")");
    }
    std::string canonical(real);
    std::free(real);
    if (!include_once_set) include_once_set = make_rc<PathSet>();
    // The set holds canonical paths, so two spellings or links to one file count as the same. The
    // path goes in before the file runs, so a file that includes itself once gets an empty Value
    // back instead of recursing.
    if (!include_once_set->paths.insert(std::move(canonical)).second) return Value();
  }
  Result<Rc<Chunk>> program = CompiledFileCache::for_thread().get_or_compile(resolved, true);
  if (!program)
    return builtin_error(*this, instruction,
                         label + " failed to compile file `" + argument + "`: " + std::move(program).error());
  Rc<Chunk> chunk = std::move(program).value();
  const std::string function_name = label + ":" + display_path(resolved);
  // The file runs as a call of its whole chunk, named for example "include:" plus the display
  // path. The local `chunk` keeps the program alive during the call.
  Result<CallOutcome, VmError> outcome = call_function(*chunk, nullptr, function_name, chunk);
  if (!outcome) return err(std::move(outcome).error());
  switch (outcome->kind) {
    case CallOutcome::Kind::Finished: return Value();
    case CallOutcome::Kind::Returned:
    case CallOutcome::Kind::Exited: return std::move(outcome->value);
    // A value thrown out of the included file becomes an uncaught-exception error at the including
    // instruction.
    case CallOutcome::Kind::Thrown: return err(uncaught_exception(instruction, outcome->value));
  }
  return Value();
}

namespace {

// "views/a" gives "views", "/a" gives "/" and a bare "a" gives ".".
std::string fragment_base_dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace

Result<Rc<Chunk>, VmError> Vm::compile_source(std::string_view path, uint64_t line, uint64_t column,
                                              std::string_view text, bool script, uint64_t instruction) {
  TemplateFragmentCache& cache = TemplateFragmentCache::for_thread();
  // Position is part of the key because it is compiled into the chunk: the same text elsewhere in
  // a template needs its own entry.
  TemplateFragmentCache::Key key{std::string(path), std::string(text), line, column, script};
  if (std::optional<Rc<Chunk>> hit = cache.lookup(key)) return std::move(*hit);

  // Padding puts every position of the fragment where it stands in its file.
  std::string code(line > 1 ? line - 1 : 0, '\n');
  code.append(column > 1 ? column - 1 : 0, ' ');
  code += text;
  auto tokens = tokenize_refusing_unterminated(path, code);
  if (!tokens.ok()) return err(VmError::runtime(*this, instruction, tokens.error().to_string()));
  Parser parser = Parser::with_path(path, code, std::move(tokens).value());
  auto parsed = parser.parse_program();
  if (!parsed.ok()) return err(VmError::runtime(*this, instruction, parsed.error().to_string()));
  StmtList program = std::move(parsed).value();
  // A lone expression becomes a return statement, so running the chunk yields its value.
  if (program.size() == 1 && program[0].is<ExprStmt>()) {
    ExprPtr value = std::move(program[0].as<ExprStmt>().value);
    program[0] = Stmt(ReturnStmt{std::move(value)});
  } else if (program.size() == 1 && final_bare_name(program)) {
    // A name alone is the one expression too, read rather than declared.
    const DeclareStmt& d = program[0].as<DeclareStmt>();
    const Expr& at = *d.value;
    // The position and name are copied into the new node before the next line replaces program[0],
    // which destroys the statement that `d` and `at` refer to.
    auto read = std::make_unique<Expr>(at.file, at.line, at.column, VariableExpr{d.names[0]});
    program[0] = Stmt(ReturnStmt{std::move(read)});
  }
  auto chunk = Compiler::new_compiler(std::string(path), fragment_base_dir(path)).compile_program(program);
  if (!chunk.ok())
    return err(VmError::runtime(*this, instruction,
                                std::string(script ? "template script" : "template expression") +
                                    " compilation failed: " + chunk.error().to_string()));
  Rc<Chunk> compiled = std::move(chunk).value();
  // Only a successful compile gets here, so a failing fragment is compiled again each time and its
  // error carries the current instruction. The key is moved only now, after its last use.
  cache.store(std::move(key), compiled);
  return compiled;
}

}  // namespace qx
