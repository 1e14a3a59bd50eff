// Methods of Path values: lexical operations on one path text; nothing here
// touches the file system.
#include <optional>
#include <string>
#include <vector>

#include "libs/path/path_text.h"
#include "value/path.h"
#include "value/utf8.h"
#include "vm/library.h"

namespace qx {

namespace {

using Method = LibraryMethod;

// Declared ahead of the table because `kPathMethods` takes the addresses of these functions before
// their bodies appear.
Result<Value, VmError> join(const LibraryCall& call);
Result<Value, VmError> dirname(const LibraryCall& call);
Result<Value, VmError> basename(const LibraryCall& call);
Result<Value, VmError> filename(const LibraryCall& call);
Result<Value, VmError> extension(const LibraryCall& call);
Result<Value, VmError> normalize(const LibraryCall& call);
Result<Value, VmError> is_absolute(const LibraryCall& call);
Result<Value, VmError> is_relative(const LibraryCall& call);
Result<Value, VmError> to_string(const LibraryCall& call);

// Script names and the functions that answer them. A new method needs an entry here as well as a
// declaration above.
constexpr std::pair<std::string_view, Method> kPathMethods[] = {
    {"join", &join},           {"dirname", &dirname},         {"basename", &basename},
    {"filename", &filename},   {"extension", &extension},     {"normalize", &normalize},
    {"is_absolute", &is_absolute}, {"is_relative", &is_relative}, {"to_string", &to_string},
};

// Rebuilds text from the first `count` components, which must not exceed `parts.size()`. For
// "/a/b" the parts are root, "a" and "b": a count of 3 gives "/a/b", a count of 2 gives "/a" and a
// count of 1 gives "/".
std::string components_text(const std::vector<PathComponent>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    const PathComponent& c = parts[i];
    if (c.type == PathComponent::Root) {
      out += '/';
      continue;
    }
    // The root already ends in "/", so the first name after it gets no second separator; an empty
    // `out` gets none either, which keeps a relative path relative.
    if (!out.empty() && out.back() != '/') out += '/';
    out += c.type == PathComponent::CurDir ? std::string_view(".")
           : c.type == PathComponent::ParentDir ? std::string_view("..")
                                                : c.name;
  }
  return out;
}

// The last component when it is a name.
std::optional<std::string_view> last_name(std::string_view path) {
  const std::vector<PathComponent> parts = path_components(path);
  // A path that ends in the root or ".." has no name to report, so the basename, filename and
  // extension taken from it all come out empty.
  if (parts.empty() || parts.back().type != PathComponent::Name) return std::nullopt;
  return parts.back().name;
}

// Where the extension's "." is in a name; npos when it has none (a name whose
// only "." is its first character has none).
size_t extension_dot(std::string_view name) {
  // In "archive.tar.gz" the last dot is at 11, giving the extension "gz" and the stem
  // "archive.tar". In ".bashrc" it is at 0, which counts as no extension.
  const size_t dot = name.rfind('.');
  return dot == 0 ? std::string_view::npos : dot;
}

Result<Value, VmError> join(const LibraryCall& call) {
  std::string out(call.receiver.as_string());
  for (const Value& arg : call.args) {
    const std::string part = arg.to_string();
    // An absolute part discards everything gathered so far: "/a" joined with "b", "/c" and "d"
    // gives "/c/d".
    if (!part.empty() && part[0] == '/') {
      out = part;
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  // Normalizing once at the end lets a ".." in one part cancel a name from an earlier one: "/a/b"
  // joined with "../c" gives "/a/c".
  return Value::string(normalize_path_lexically(out));
}

Result<Value, VmError> dirname(const LibraryCall& call) {
  const std::vector<PathComponent> parts = path_components(call.receiver.as_string());
  // The root and the empty path have no parent and both answer "". This check also keeps
  // `parts.size() - 1` below from wrapping round on an empty list.
  if (parts.empty() || parts.back().type == PathComponent::Root) return Value::string("");
  return Value::string(path_to_slashes(components_text(parts, parts.size() - 1)));
}

Result<Value, VmError> basename(const LibraryCall& call) {
  return Value::string(path_basename(call.receiver.as_string()));
}

// The name without its extension: for "a/report.txt" this is "report", while `basename` gives
// "report.txt".
Result<Value, VmError> filename(const LibraryCall& call) {
  return Value::string(path_filename(call.receiver.as_string()));
}

Result<Value, VmError> extension(const LibraryCall& call) {
  return Value::string(path_extension(call.receiver.as_string()));
}

Result<Value, VmError> normalize(const LibraryCall& call) {
  return Value::string(normalize_path_lexically(call.receiver.as_string()));
}

Result<Value, VmError> is_absolute(const LibraryCall& call) {
  const std::string_view p = call.receiver.as_string();
  // Tests the stored text as it is, so a leading backslash does not count as absolute.
  // `is_relative` is the exact opposite, and the empty path is relative.
  return Value::boolean(!p.empty() && p[0] == '/');
}

Result<Value, VmError> is_relative(const LibraryCall& call) {
  const std::string_view p = call.receiver.as_string();
  return Value::boolean(p.empty() || p[0] != '/');
}

// Returns the stored text without normalizing it or turning its backslashes.
Result<Value, VmError> to_string(const LibraryCall& call) { return Value::string(call.receiver.as_string()); }

Result<Value, VmError> path_call_method(const LibraryCall& call) {
  // Built from `kPathMethods` on the first call and reused by later ones.
  static const LibraryMethodTable<Method> table(kPathMethods);
  return table.answer(call, "path");
}

}  // namespace

std::string path_to_slashes(std::string_view path) {
  // The text is made valid UTF-8 first; a backslash byte is then always a whole character, so
  // replacing byte by byte cannot damage a longer sequence.
  std::string out = utf8_lossy(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string normalize_path_lexically(std::string_view path) {
  // Works as a stack: names are pushed and ".." pops one. "a/../../b" pushes "a", pops it, keeps
  // the second ".." because nothing is left to remove, then pushes "b", giving "../b".
  std::vector<PathComponent> kept;
  for (const PathComponent& c : path_components(path)) {
    switch (c.type) {
      case PathComponent::CurDir:
        break;
      case PathComponent::ParentDir:
        if (!kept.empty() && kept.back().type == PathComponent::Root) break;  // nothing above "/"
        if (!kept.empty() && kept.back().type == PathComponent::Name) {
          kept.pop_back();
          break;
        }
        // Reached when `kept` is empty or ends in "..", so unresolved ".." components gather only
        // at the front of a relative path.
        kept.push_back(c);
        break;
      case PathComponent::Root:
      case PathComponent::Name:
        kept.push_back(c);
        break;
    }
  }
  // Backslashes are turned after the components are resolved, so a ".." between backslashes is
  // part of a name and is not applied.
  return path_to_slashes(components_text(kept, kept.size()));
}

std::string path_basename(std::string_view path) {
  const std::optional<std::string_view> name = last_name(path);
  return name ? utf8_lossy(*name) : std::string();
}

std::string path_filename(std::string_view path) {
  const std::optional<std::string_view> name = last_name(path);
  if (!name) return {};
  const size_t dot = extension_dot(*name);
  return utf8_lossy(dot == std::string_view::npos ? *name : name->substr(0, dot));
}

std::string path_extension(std::string_view path) {
  const std::optional<std::string_view> name = last_name(path);
  if (!name) return {};
  const size_t dot = extension_dot(*name);
  return dot == std::string_view::npos ? std::string() : utf8_lossy(name->substr(dot + 1));
}

void register_path_module() { register_library_method(Kind::Path, &path_call_method); }

}  // namespace qx
