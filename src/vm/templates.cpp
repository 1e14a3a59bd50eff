// Template strings: "${ expression }" and "${ script }$" tags.
//
// Simple expression tags (literals and plain names) are read directly; any
// other tag is compiled where it stands in its file (so errors point into the
// template) and run in a child Vm that sees a snapshot of the
// globals and the caller's variables, so a template never assigns the
// variables of the code around it (shared containers stay shared).
#include <optional>
#include <string>
#include <utility>

#include "compiler/compiler.h"
#include "value/value.h"
#include "vm/interp.h"

namespace qx {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

std::string unquote(std::string_view inner) {
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      out += inner[i];
      continue;
    }
    if (++i >= inner.size()) break;  // a lone final backslash is dropped
    const char c = inner[i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

// A plain name: the first assigned cell of that name in the frame, else the global.
Value read_name(Vm& vm, const Chunk& chunk, CallFrame& frame, std::string_view name) {
  if (frame.has_variables) {
    for (uint32_t sym = 0; sym < frame.variable_count; ++sym) {
      if (chunk.symbols.name(sym) != name || !frame.has_cell(sym)) continue;
      Value v;
      frame.read_variable(sym, v);
      return v;
    }
  }
  if (const std::optional<Value> g = vm.get_global(name)) return *g;
  return Value();
}

// The value of an expression tag taken without compiling, when it has one of the direct forms.
std::optional<Value> direct_value(Vm& vm, const Chunk& chunk, CallFrame& frame, std::string_view t) {
  if (t == "true") return Value::boolean(true);
  if (t == "false") return Value::boolean(false);
  if (t == "null") return Value::null();
  if (t == "empty") return Value();
  if (std::optional<int64_t> i = parse_integer_text(t)) return Value::integer(*i);
  if (t.find('.') != std::string_view::npos)
    if (std::optional<double> d = parse_float_text(t)) return Value::floating(*d);
  if (t.size() >= 2 && (t.front() == '\'' || t.front() == '"') && t.back() == t.front())
    return Value::string(unquote(t.substr(1, t.size() - 2)));
  if (name_start(t.front())) {
    bool plain = true;
    for (char c : t.substr(1)) plain = plain && name_char(c) && static_cast<unsigned char>(c) < 0x80;
    if (plain) return read_name(vm, chunk, frame, t);
  }
  return std::nullopt;
}

// Where a tag's content starts in its file: the template text begins one
// column after the instruction's position.
struct TagPosition {
  std::string path;
  uint64_t line = 1;
  uint64_t column = 1;

  void advance(std::string_view passed) {
    for (char c : passed) {
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {  // columns count characters
        ++column;
      }
    }
  }
};

TagPosition template_start(const Vm& vm) {
  const std::optional<InstrSpan> span = vm.current_span();
  if (!span) return TagPosition{"<template>", 1, 1};
  return TagPosition{span->file, span->line, span->column + 1};
}

bool fail_at_tag(Vm& vm, uint64_t pc, const TagPosition& at, const char* message) {
  return Vm::Interp::fail(vm, VmError::with_span(vm, pc, message, InstrSpan{at.path, at.line, at.column}));
}

// Compiles a tag (through the thread's fragment cache) and runs it in a child
// Vm; appends its text by the outcome.
bool run_tag(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const TagPosition& at,
             std::string_view source, bool script, std::string& out) {
  Result<Rc<Chunk>, VmError> compiled = vm.compile_source(at.path, at.line, at.column, source, script, pc);
  if (!compiled) return Vm::Interp::fail(vm, std::move(compiled).error());
  const Rc<Chunk> program = std::move(compiled).value();

  Vm child = Vm::with_base_dir_str(vm.base_dir);
  child.base_dir = vm.base_dir;
  child.module_stack = vm.module_stack;
  child.extensions = vm.extensions;
  child.web_context = vm.web_context;
  child.disposed_handles = vm.disposed_handles;
  child.include_once_set = vm.include_once_set;
  child.scope_depth = vm.scope_depth;
  // A template must not escape the limits of the run that renders it.
  child.sandboxed = vm.sandboxed;
  child.set_extension_capabilities(vm.capability_owner, vm.capability_mask);
  child.include_root = vm.include_root;
  child.runs_only_when_called = vm.runs_only_when_called;
  if (vm.has_step_budget()) child.set_step_budget(vm.step_budget());
  // Globals as the tag sees them: a shallow copy, then the caller's assigned variables.
  child.globals = vm.globals;
  if (frame.has_variables) {
    for (uint32_t sym = 0; sym < frame.variable_count && sym < chunk.symbols.size(); ++sym) {
      if (!frame.is_assigned(sym)) continue;
      Value v;
      frame.read_variable(sym, v);
      child.globals.set(chunk.symbols.name(sym), std::move(v));
    }
  }
  Result<CallOutcome, VmError> r = child.call_function(*program, nullptr, std::nullopt, program);
  if (vm.has_step_budget()) vm.set_step_budget(child.step_budget());
  if (!r) return Vm::Interp::fail(vm, std::move(r).error());
  CallOutcome outcome = std::move(r).value();
  switch (outcome.kind) {
    case CallOutcome::Kind::Finished: out += child.output; return true;
    case CallOutcome::Kind::Returned:
    case CallOutcome::Kind::Exited: out += outcome.value.to_string(); return true;
    case CallOutcome::Kind::Thrown: return Vm::Interp::fail(vm, child.uncaught_exception(pc, outcome.value));
  }
  return true;
}

}  // namespace

bool Vm::Interp::render_template(Vm& vm, const Chunk& chunk, CallFrame& frame, uint64_t pc, const Value& src,
                                 Value& out) {
  if (!src.is_string()) return fail_at(vm, pc, "template string source value must be a string");
  const std::string_view text = src.as_string();
  if (text.find("${") == std::string_view::npos) {
    out = src;
    return true;
  }
  std::string result;
  size_t pos = 0;
  // A tag's position is only needed to compile it or to report it, so it is
  // found on first need and then carried forward over the text.
  std::optional<TagPosition> at;
  size_t at_offset = 0;  // the text offset `at` stands for
  const auto position = [&](size_t content) -> const TagPosition& {
    if (!at) at = template_start(vm);
    at->advance(text.substr(at_offset, content - at_offset));
    at_offset = content;
    return *at;
  };
  for (;;) {
    const size_t open = text.find("${", pos);
    if (open == std::string_view::npos) break;
    result.append(text.substr(pos, open - pos));
    const size_t content = open + 2;
    size_t first = content;
    bool newline = false;
    while (first < text.size() && blank(text[first])) newline |= text[first++] == '\n';
    bool script = false;
    if (newline && text.find("}$", content) != std::string_view::npos) {
      script = true;
    } else {
      for (size_t i = first; i < text.size(); ++i) {
        if (text[i] == '{') {
          script = true;
          break;
        }
        if (text[i] == '}') {
          script = i + 1 < text.size() && text[i + 1] == '$';
          break;
        }
      }
    }
    const size_t close = script ? text.find("}$", content) : text.find('}', content);
    if (close == std::string_view::npos)
      return fail_at_tag(vm, pc, position(content),
                         script ? "The template script tag is missing the closing tag `}$`"
                                : "The template expression tag is missing the closing tag `}`");
    const std::string_view body = text.substr(content, close - content);
    if (script) {
      if (!run_tag(vm, chunk, frame, pc, position(content), body, true, result)) return false;
      pos = close + 2;
      continue;
    }
    const std::string_view expr = trim(body);
    if (!expr.empty()) {
      if (std::optional<Value> v = direct_value(vm, chunk, frame, expr)) {
        if (!v->is_empty()) v->append_display(result);
      } else {
        if (!run_tag(vm, chunk, frame, pc, position(content), expr, false, result)) return false;
      }
    }
    pos = close + 1;
  }
  result.append(text.substr(pos));
  out = Value::string(result);
  return true;
}

}  // namespace qx
