// Path-role arguments of WebAssembly extension calls: a script's path is
// resolved on the host, must lie inside the project root after every link is
// followed, and reaches the guest as a path relative to the root the guest
// sees as ".".
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "extensions/wasm_runner.h"
#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"

namespace qx {

namespace {

std::string prefix(const WasmRunner& r, std::string_view call) {
  return "WASM extension `" + r.name + "` call `" + std::string(call) + "` ";
}

// Runs of slashes and a trailing slash yield no empty parts, so "/srv//app/" gives {"srv", "app"}
// and "/" gives an empty list. With an empty list as root, the prefix comparisons below accept
// every absolute path.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Bundles what the error texts need. It holds a reference and views, so the runner, the call name
// and the parameter list must outlive it; the caller builds one per path argument and drops it at
// the end of that loop pass.
struct ParamRef {
  const WasmRunner& runner;
  std::string_view call;
  std::string_view name;
  size_t position;  // 1-based
  std::string at() const {
    return prefix(runner, call) + "parameter " + std::to_string(position) + " (`" + std::string(name) + "`) ";
  }
  std::string named() const { return prefix(runner, call) + "parameter `" + std::string(name) + "` "; }
};

// Requires canonical_project_root to be set, which wasm_prepare_path_args checks before any path
// gets here. realpath fails for a path that does not exist, which is why an output file yet to be
// created is checked through its parent directory.
Result<std::string> resolve_in_project_root(const ParamRef& p, const std::string& path, std::string_view label) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf))
    return err(p.at() + "failed to resolve the " + std::string(label) + " path `" + display_path(path) +
               "`: " + os_error_text(errno));
  std::string canonical = buf;
  const std::string& root = *p.runner.canonical_project_root;
  const std::vector<std::string> rc = split(root), pc = split(canonical);
  // Compares whole components, not characters: with root /srv/app, the path /srv/app2/x has "app2"
  // where "app" is needed and is refused, though the strings share a prefix. The size test must
  // come first, because std::equal would otherwise read past the end of pc.
  const bool inside = pc.size() >= rc.size() && std::equal(rc.begin(), rc.end(), pc.begin());
  if (!inside)
    return err(p.at() + "path `" + display_path(canonical) + "` escapes project root `" + display_path(root) + "`");
  return canonical;
}

Result<std::string> to_wasi_relative_path(const ParamRef& p, const std::string& canonical) {
  const std::string& root = *p.runner.canonical_project_root;
  const std::vector<std::string> rc = split(root), pc = split(canonical);
  if (pc.size() < rc.size() || !std::equal(rc.begin(), rc.end(), pc.begin()))
    return err(p.at() + "path `" + display_path(canonical) + "` escapes project root `" + display_path(root) + "`");
  // The prefix matched and nothing follows it, so the path is the root itself.
  if (pc.size() == rc.size()) return std::string(".");
  std::string text;
  // Joins what follows the root's components: root /srv/app and /srv/app/data/in.txt give
  // "data/in.txt".
  for (size_t i = rc.size(); i < pc.size(); ++i) {
    if (i > rc.size()) text += '/';
    text += utf8_lossy(pc[i]);
  }
  auto convert_fail = [&](const std::string& inner) {
    return err(prefix(p.runner, p.call) + "failed to convert parameter " + std::to_string(p.position) + " (`" +
               std::string(p.name) + "`) to a WASI path: " + inner);
  };
  if (text.empty() || text[0] == '/' || text[0] == '\\') return convert_fail("`" + text + "` is not a relative path");
  // realpath has already removed "." and "..", but a host file name may still hold a colon or a
  // backslash, and such a name is refused here.
  for (size_t i = rc.size(); i < pc.size(); ++i) {
    auto ok = check_path_component(utf8_lossy(pc[i]));
    if (!ok.ok()) return convert_fail(ok.error());
  }
  return text;
}

// Read and directory roles need an existing target of the right kind. The write role has two
// routes: an existing target is resolved itself, while a missing one is resolved by its parent and
// the file name is appended afterwards.
Result<std::string> prepare_one(const ParamRef& p, ParamRole role, const std::string& resolved) {
  struct stat st;
  if (role == ParamRole::PathRead || role == ParamRole::PathDir) {
    const bool dir = role == ParamRole::PathDir;
    QX_TRY(canonical, resolve_in_project_root(p, resolved, dir ? "directory" : "read file"));
    if (::stat(canonical.c_str(), &st) != 0)
      return err(p.named() + "failed to read metadata for " + (dir ? "directory" : "file") + " `" +
                 display_path(resolved) + "`: " + os_error_text(errno));
    if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
      return err(p.named() + (dir ? "must point to a directory for the path_dir role: "
                                  : "must point to a file for the path_read role: ") +
                 display_path(resolved));
    return to_wasi_relative_path(p, canonical);
  }
  if (::stat(resolved.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return err(p.named() + "cannot point to a directory for the path_write role: " + display_path(resolved));
    // Resolving the existing target itself means that a link inside the root pointing to a file
    // outside it is refused.
    QX_TRY(canonical, resolve_in_project_root(p, resolved, "write file"));
    return to_wasi_relative_path(p, canonical);
  }
  // errno still comes from the stat above, as its success branch has returned. Only a missing
  // target goes on to the parent route; a denied search permission, for one, is reported here.
  if (errno != ENOENT)
    return err(p.named() + "failed to read metadata for output file `" + display_path(resolved) +
               "`: " + os_error_text(errno));
  const size_t slash = resolved.rfind('/');
  if (slash == std::string::npos || resolved == "/")
    return err(p.named() + "output path has no parent directory: " + display_path(resolved));
  const std::string file = resolved.substr(slash + 1);
  // For "/out.txt" the slash is at 0 and the substring would be empty, so the parent is spelled
  // out as "/".
  const std::string parent = slash == 0 ? "/" : resolved.substr(0, slash);
  // A path ending in a slash leaves an empty file name and fails here too.
  if (file.empty() || !utf8_valid(file))
    return err(p.named() + "output filename is not UTF-8: " + display_path(resolved));
  auto safe = check_path_component(file);
  if (!safe.ok()) return err(p.named() + "has an invalid output filename: " + safe.error());
  QX_TRY(canonical_parent, resolve_in_project_root(p, parent, "output parent directory"));
  if (::stat(canonical_parent.c_str(), &st) != 0)
    return err(p.named() + "failed to read metadata for output parent directory `" + display_path(parent) +
               "`: " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return err(p.named() + "output parent path is not a directory: " + display_path(parent));
  QX_TRY(guest_parent, to_wasi_relative_path(p, canonical_parent));
  // A new file directly in the root becomes "new.txt" rather than "./new.txt"; below a directory
  // "out" it becomes "out/new.txt".
  return guest_parent == "." ? file : guest_parent + "/" + file;
}

}  // namespace

Result<void> check_path_component(std::string_view text) {
  // The explicit length 4 keeps the NUL byte in the search set; a view built from the bare literal
  // would stop before it.
  const bool unsafe = text.empty() || text == "." || text == ".." ||
                      text.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
  if (unsafe) return err("Path component `" + std::string(text) + "` is unsafe");
  return {};
}

// Returns the arguments in their order and number, with path-role strings replaced by guest paths.
// The first argument that fails ends the whole call with its error.
Result<std::vector<Value>> wasm_prepare_path_args(const WasmRunner& runner, std::string_view call_name,
                                                  const std::vector<BindingParam>& params, std::span<const Value> args,
                                                  std::string_view current_dir) {
  bool any = false;
  for (const BindingParam& p : params) any = any || p.role != ParamRole::Value;
  if (!any) return std::vector<Value>(args.begin(), args.end());
  std::vector<Value> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments beyond the declared parameters have no role and are passed through unchanged.
    const BindingParam* param = i < params.size() ? &params[i] : nullptr;
    if (!param || param->role == ParamRole::Value) {
      out.push_back(args[i]);
      continue;
    }
    const ParamRef p{runner, call_name, param->name, i + 1};
    const std::string role(param_role_name(param->role));
    if (!args[i].is(Kind::String))
      return err(p.named() + "must be a string for the " + role + " role, but got " + std::string(args[i].type_name()));
    const std::string_view text = args[i].as_string();
    if (text.empty()) return err(p.named() + "cannot be an empty path");
    // Must precede prepare_one, whose helpers dereference the root without testing it.
    if (!runner.canonical_project_root)
      return err(p.named() + "uses the " + role + " role, but the extension declares no filesystem permission");
    const std::string resolved = resolve_path(text, runner.project_root, current_dir);
    QX_TRY(guest, prepare_one(p, param->role, resolved));
    out.push_back(Value::string(guest));
  }
  return out;
}

}  // namespace qx
