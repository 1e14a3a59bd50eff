/*
 * Finds a project's extension packages, loads a runner for each and answers lookups on the result.
 * load_extensions takes the sorted paths and uses each position as the module index, which keys
 * the runner maps; the packages go to the registry in the same order. A package lands in exactly
 * one of three maps, chosen by kind and runtime mode. The lookups at the end only read what a
 * finished load has built.
 */
#include "extensions/manager.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "value/os_error.h"
#include "value/utf8.h"

namespace qx {

namespace {

// unique_ptr calls this only for a non-null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Names of a directory's entries; the messages name the directory.
Result<std::vector<std::string>> list_directory(const std::string& dir, std::string_view open_what,
                                                std::string_view entry_what) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return err("Failed to read " + std::string(open_what) + " `" + dir + "`: " + os_error_text(errno));
  std::vector<std::string> names;
  for (;;) {
    // Reset each round: a null from readdir means the end only if errno is still zero.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0)
        return err("Failed to read an entry in " + std::string(entry_what) + " `" + dir + "`: " + os_error_text(errno));
      return names;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Hidden names are skipped: the installer writes `.NAME-VERSION.tmp.qxs`
    // before it has checked it, and such a file must never be loaded.
    if (name[0] == '.') continue;
    names.emplace_back(name);
  }
}

Result<struct stat> own_metadata(const std::string& path) {
  struct stat st;
  // lstat describes a link itself. A link is then neither a directory nor a regular file to
  // find_extension_packages, so linked packages and linked subdirectories are skipped.
  if (::lstat(path.c_str(), &st) != 0)
    return err("Failed to read metadata for extension package `" + path + "`: " + os_error_text(errno));
  return st;
}

}  // namespace

Result<std::vector<std::string>> find_extension_packages(std::string_view project_dir) {
  std::string dir(project_dir);
  // Adds the slash only where needed: "/p" and "/p/" both give "/p/extensions", and an empty
  // project gives the relative "extensions".
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += "extensions";
  std::vector<std::string> paths;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // stat follows links and lstat does not. If both fail, nothing is there and the project has no
    // extensions; if only stat fails, the name exists but leads nowhere, such as a dangling link,
    // and that is an error.
    if (::lstat(dir.c_str(), &st) != 0) return paths;  // no extensions directory
    return err("extension path `" + dir + "` is not a directory");
  }
  if (!S_ISDIR(st.st_mode)) return err("extension path `" + dir + "` is not a directory");
  QX_TRY(names, list_directory(dir, "extension directory", "extension directory"));
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    QX_TRY(meta, own_metadata(path));
    // Goes down one level only: a directory found inside a subdirectory fails the regular-file
    // test below and is ignored.
    if (S_ISDIR(meta.st_mode)) {
      QX_TRY(inner, list_directory(path, "extension subdirectory", "extension subdirectory"));
      for (const std::string& n : inner) {
        const std::string p = path + "/" + n;
        QX_TRY(m, own_metadata(p));
        if (S_ISREG(m.st_mode) && is_extension_package_path(p)) paths.push_back(p);
      }
    } else if (S_ISREG(meta.st_mode) && is_extension_package_path(path)) {
      paths.push_back(path);
    }
  }
  // Byte order of the texts, invalid UTF-8 read as U+FFFD.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  // The key is a finished temporary before the pair takes over p, so moving p in the same call
  // does not empty the key.
  for (std::string& p : paths) keyed.emplace_back(utf8_lossy(p), std::move(p));
  // Text order, not version order: "a-1.10.0.qxs" sorts before "a-1.9.0.qxs", as '1' is less than
  // '9'. Two paths whose invalid bytes read alike have equal keys and keep the order they were
  // found in.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  paths.clear();
  for (auto& [key, p] : keyed) paths.push_back(std::move(p));
  return paths;
}

Result<std::shared_ptr<ExtensionManager>> load_extensions(std::string_view project_dir) {
  QX_TRY(paths, find_extension_packages(project_dir));
  if (paths.empty()) return std::shared_ptr<ExtensionManager>();
  auto manager = std::make_shared<ExtensionManager>();
  std::vector<ExtensionPackage> packages;
  packages.reserve(paths.size());
  // The index is both the runner's module number and its map key. Skipping a package here instead
  // of failing would shift the registry's order against these keys.
  for (uint64_t index = 0; index < paths.size(); ++index) {
    const std::string& path = paths[index];
    auto pkg = read_extension_package(path);
    if (!pkg.ok()) return err("Failed to load extension package `" + path + "`: " + pkg.error());
    if (pkg->manifest.kind == ExtensionKind::Qx) {
      auto runner = QxRunner::load(index, project_dir, *pkg);
      if (!runner.ok()) return err("Failed to load the pure QX runner for extension package `" + path + "`: " + runner.error());
      manager->qx_runners.emplace(index, std::move(runner).value());
    } else if (pkg->manifest.runtime.mode == RuntimeMode::Shared) {
      // A later failure drops the manager, which stops and joins the services started so far.
      const std::string fail = "Failed to load the shared extension service for extension package `" + path + "`: ";
      auto runner = WasmRunner::load_shared(index, project_dir, *pkg);
      if (!runner.ok()) return err(fail + runner.error());
      // Shared services start during the load itself, not at the first call.
      auto service = SharedService::start(std::move(runner).value());
      if (!service.ok()) return err(fail + service.error());
      manager->shared_services.emplace(index, std::move(service).value());
    } else {
      auto runner = WasmRunner::load_thread_local(index, project_dir, *pkg);
      if (!runner.ok()) return err("Failed to load the WASM runner for extension package `" + path + "`: " + runner.error());
      manager->wasm_runners.emplace(index, std::move(runner).value());
    }
    // Moved only after the runner was loaded from it, as the loaders above still need the package.
    packages.push_back(std::move(pkg).value());
  }
  QX_TRY(registry, build_extension_registry(std::move(packages)));
  manager->registry = std::move(registry);
  return manager;
}

// The pointer leads into the manager's registry, so it is good only while the manager lives and
// its registry is unchanged. Type ids are looked up together with the module index. Null covers
// both an unknown type and an unknown method name.
const ExtensionMethod* extension_method_ref(const ExtensionManager& manager, uint64_t module_index, uint32_t type_id,
                                            std::string_view name) {
  auto it = manager.registry.object_types.find({module_index, type_id});
  if (it == manager.registry.object_types.end()) return nullptr;
  for (const ExtensionMethod& m : it->second.methods)
    if (m.name == name) return &m;
  return nullptr;
}

// The copying form of the lookup, for callers that may outlive the manager.
std::optional<ExtensionMethod> find_extension_method(const ExtensionManager& manager, uint64_t module_index,
                                                     uint32_t type_id, std::string_view name) {
  const ExtensionMethod* m = extension_method_ref(manager, module_index, type_id, name);
  if (!m) return std::nullopt;
  return *m;
}

Result<ExtensionKind> extension_module_at(const std::vector<ExtensionModule>& modules, uint64_t index) {
  if (index >= modules.size()) return err("extension module " + std::to_string(index) + " is not registered");
  return modules[index].kind;
}

// nullopt means the counts agree; otherwise the text is the complete error, such as "requires 2
// arguments, received 3".
std::optional<std::string> extension_call_arity_error(std::string_view call, size_t expected, size_t received) {
  if (expected == received) return std::nullopt;
  return "extension call `" + std::string(call) + "` requires " + std::to_string(expected) + " arguments, received " +
         std::to_string(received);
}

}  // namespace qx
