/*
 * Builds a QxRunner from a package whose entry is QX source, refusing source that does more than
 * declare things or that disagrees with its bindings. Loading fills in the runner's identity,
 * permission mask and key, then tokenizes and parses the source. One pass over the top level
 * rejects forbidden statements and collects parameter counts in SourceTables, which are then
 * compared with the bindings. Compilation comes last, so the declaration rules are reported before
 * compile errors. The runner is returned only if every step succeeds.
 */
#include "extensions/qx_runner.h"

#include <unordered_map>

#include "compiler/compiler.h"
#include "lexer/token.h"
#include "parser/ast.h"
#include "parser/parser.h"
#include "value/path.h"
#include "vm/compile_cache.h"
#include "vm/permissions.h"

namespace qx {

namespace {

// Arrays and objects are literal when all their values are, at any depth: `[1, [true, null]]`
// passes, while one variable or call inside makes the whole expression fail. Empty containers
// pass. For objects only the values are inspected, not the keys.
bool is_literal_constant(const Expr& e) {
  switch (e.kind()) {
    case ExprKind::Int:
    case ExprKind::Float:
    case ExprKind::String:
    case ExprKind::Bool:
    case ExprKind::Null:
    case ExprKind::Empty:
    case ExprKind::Regex: return true;
    case ExprKind::Array:
      for (const Expr& item : e.as<ArrayExpr>().items)
        if (!is_literal_constant(item)) return false;
      return true;
    case ExprKind::Object:
      for (const ObjectEntry& entry : e.as<ObjectExpr>().entries)
        if (!is_literal_constant(*entry.value)) return false;
      return true;
    default: return false;
  }
}

// Only the first character has to be upper case; the rest may be ASCII letters, digits or
// underscores. `Max_2` passes, `_MAX` and `max` do not.
bool is_constant_name(std::string_view name) {
  if (name.empty() || name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The parser makes no assign statements: `X = 1` is an expression statement
// holding an assign expression, which takes the constant rule and is named
// "assign"; any other expression statement is "expr".
bool is_constant_assign(const Expr& e) {
  // The caller must have checked that the kind is Assign. A target that is not a plain variable,
  // such as an index or a member, gives null here and is refused.
  const AssignExpr& a = e.as<AssignExpr>();
  const VariableExpr* target = a.target->get_if<VariableExpr>();
  return target && is_constant_name(target->name) && is_literal_constant(*a.value);
}

using Arity = std::unordered_map<std::string, size_t>;
struct ClassInfo {
  Arity methods;  // public ones only
};

struct SourceTables {
  Arity functions;
  std::unordered_map<std::string, ClassInfo> classes;
};

// Records the parameter count of each function and public method by name. If a name is declared
// twice, the later declaration replaces the earlier count.
Result<SourceTables> walk_top_level(std::string_view ext, const StmtList& program) {
  SourceTables t;
  auto forbidden = [&](std::string_view kind) {
    return "extension `" + std::string(ext) + "` pure QX entry forbids top-level `" + std::string(kind) +
           "`; only fn, class, or uppercase constant literals may be declared";
  };
  for (const Stmt& s : program) {
    switch (s.kind()) {
      case StmtKind::Empty: break;
      case StmtKind::Fn: {
        const FnStmt& f = s.as<FnStmt>();
        t.functions[f.name] = f.params.size();
        break;
      }
      case StmtKind::Class: {
        const ClassStmt& c = s.as<ClassStmt>();
        ClassInfo info;
        for (const MemberTable::Entry& m : c.members) {
          const Stmt& def = *m.member.definition;
          if (def.kind() == StmtKind::Empty) continue;
          if (def.kind() == StmtKind::Fn) {
            // A private method is allowed in the source but left out of the table, so a binding
            // that names it fails with "no matching public method".
            if (!m.member.private_) info.methods[m.name] = def.as<FnStmt>().params.size();
            continue;
          }
          // A field's definition is held as an expression statement with its initial value, so the
          // same literal rule applies as for constants, but without the upper-case name.
          if (def.kind() == StmtKind::Expr && is_literal_constant(*def.as<ExprStmt>().value)) continue;
          return err("extension `" + std::string(ext) + "` class `" + c.name + "` member `" + m.name +
                     "` must be a literal field or method, but is `" + std::string(def.kind_name()) + "`");
        }
        t.classes[c.name] = std::move(info);
        break;
      }
      case StmtKind::Expr: {
        const Expr& e = *s.as<ExprStmt>().value;
        if (e.kind() != ExprKind::Assign) return err(forbidden("expr"));
        if (!is_constant_assign(e)) return err(forbidden("assign"));
        break;
      }
      case StmtKind::Assign: {
        const AssignStmt& a = s.as<AssignStmt>();
        const VariableExpr* target = a.target->get_if<VariableExpr>();
        if (!target || !is_constant_name(target->name) || !is_literal_constant(*a.value)) return err(forbidden("assign"));
        break;
      }
      default: return err(forbidden(s.kind_name()));
    }
  }
  return t;
}

// The check runs one way: each binding needs a counterpart in the source, while extra functions,
// classes and methods there are accepted. Only parameter counts are compared, so `fn add(a, b)`
// against a binding with three parameters fails with 2 and 3 in the message.
Result<void> check_against_bindings(std::string_view ext, const SourceTables& t, const ExtensionBindings& b) {
  const std::string x = "extension `" + std::string(ext) + "` ";
  for (const BindingFunction& f : b.functions) {
    auto it = t.functions.find(f.name);
    if (it == t.functions.end()) return err(x + "binding entry `" + f.name + "` has no matching fn in the QX source");
    if (it->second != f.params.size())
      return err(x + "entry `" + f.name + "` parameter count differs from bindings: source has " +
                 std::to_string(it->second) + ", bindings have " + std::to_string(f.params.size()));
  }
  for (const BindingObject& o : b.objects) {
    auto c = t.classes.find(o.name);
    if (c == t.classes.end()) return err(x + "binding object `" + o.name + "` has no matching class in the QX source");
    for (const BindingMethod& m : o.methods) {
      auto it = c->second.methods.find(m.name);
      if (it == c->second.methods.end())
        return err(x + "object `" + o.name + "` method `" + m.name + "` has no matching public method in the QX source");
      if (it->second != m.params.size())
        return err(x + "method `" + o.name + "." + m.name + "` parameter count differs from bindings: source has " +
                   std::to_string(it->second) + ", bindings have " + std::to_string(m.params.size()));
    }
  }
  return {};
}

}  // namespace

Result<QxRunner> QxRunner::load(uint64_t module_index, std::string_view project_dir, const ExtensionPackage& package) {
  const ExtensionManifest& m = package.manifest;
  // The package reader fills entry_source only for the Qx kind, so a package of another kind stops
  // here.
  if (!package.entry_source)
    return err("extension `" + m.name + "` uses the pure QX backend but is missing entry source `" + m.entry + "`");
  QxRunner r;
  r.name = m.name;
  r.project_dir = std::string(project_dir);
  // The normalized path goes into both the source path and the key, so different spellings of one
  // path that normalize alike give the same values. The source path joins archive and entry, as in
  // `ext/tool.qxs!main.qx`.
  const std::string package_path = display_path(normalize_path(package.path));
  r.package_path = package_path;
  r.source_path = package_path + "!" + m.entry;
  r.source = *package.entry_source;
  r.module_id = module_index;
  // Each word pairs a manifest flag with a capability number, which is used as a bit position:
  // capability 3 would set 1 << 3, or 8. The mask has 16 bits, so numbers must stay below 16.
  for (const PermissionWord& w : kPermissionWords)
    if (m.permissions.*(w.flag)) r.capabilities |= static_cast<uint16_t>(1u << w.capability);
  // Writing is its own bit of the machine's mask: fs_read alone never writes.
  if (m.permissions.fs_write) r.capabilities |= static_cast<uint16_t>(1u << Capability::FsWrite);
  // The mask is part of the key: a package reloaded with other permissions
  // must not reuse a runtime whose machine holds the old ones.
  r.key = {package_path, m.entry, module_index, content_hash(r.source), r.capabilities, 0};
  // Computed after the key is filled in, since it reads source_hash. The entry's hash is shifted
  // by one so that equal path and entry strings do not cancel out under XOR, and the 16-bit mask
  // is moved to the top bits of a 64-bit hash. A new field in the key should be mixed in here too.
  r.key.hash = std::hash<std::string>()(package_path) ^ (std::hash<std::string>()(m.entry) << 1) ^
               (module_index * 0x9E3779B97F4A7C15ull) ^ r.key.source_hash ^
               (static_cast<size_t>(r.capabilities) << 48);

  auto tokens = tokenize_refusing_unterminated(r.source_path, r.source);
  if (!tokens.ok()) return err(tokens.error().to_string());
  Parser parser = Parser::with_path(r.source_path, r.source, std::move(tokens).value());
  auto program = parser.parse_program();
  if (!program.ok()) return err(program.error().to_string());
  QX_TRY(tables, walk_top_level(m.name, *program));
  QX_TRY_VOID(check_against_bindings(m.name, tables, package.bindings));
  // The compiled chunk is only checked for an error here and not stored in the runner; the point
  // is that source which cannot compile fails at load.
  auto chunk = Compiler::for_source(r.source_path, project_dir).compile_program(*program);
  if (!chunk.ok()) return err(chunk.error().to_string());

  // Functions are looked up by binding id and objects by name. emplace keeps the first entry if a
  // key is repeated.
  for (const BindingFunction& f : package.bindings.functions) r.functions.emplace(f.id, f.name);
  for (const BindingObject& o : package.bindings.objects) r.objects.emplace(o.name, QxObjectDecl{o.name, o.type_id});
  return r;
}

}  // namespace qx
