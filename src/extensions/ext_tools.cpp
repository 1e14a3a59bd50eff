/*
 * Turns extension projects into .qxs packages, checks them and installs them into a project. Each
 * command takes its argument words and returns nullopt on success or a message on failure; no
 * state is kept between calls. A build passes from the collector through a trial load, a temporary
 * archive, a read-back and a second trial load to a rename. An install reads and trial-loads the
 * package, copies it to a temporary file, removes older versions, renames the copy into place and
 * loads it once more. Until its rename, the temporary file belongs to a TempFile that deletes it
 * on an early return.
 */
#include "extensions/ext_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "bundle/zip/zip.h"
#include "extensions/qx_runner.h"
#include "extensions/registry.h"
#include "extensions/wasm_runner.h"
#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"

namespace qx {

namespace {

// Writes by size, so a NUL inside a path does not cut the line short. The caller supplies the
// newline.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string shown(std::string_view path) { return display_path(normalize_path(path)); }

// A name no other run picks: the pid and the clock; created exclusively anyway.
std::string unique_suffix() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Pid 4242 at clock value 1700000000000000000 gives "4242-1700000000000000000".
  return std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

// Purely textual: "/x/demo.qxs" gives "/x", "/demo.qxs" gives "/", and a bare "demo.qxs" gives "",
// which callers must treat as having no parent to create.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loops because write may accept fewer bytes than asked: with n = 100 and 60 taken, the next round
// offers the remaining 40.
Result<void> write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero return sets no errno, so it is reported as EIO; treating it as progress would loop
    // forever.
    if (w <= 0) return err(os_error_text(w < 0 ? errno : EIO));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Removes a temporary file unless released.
struct TempFile {
  // An empty path means there is nothing to delete. Clear it after a successful rename, and also
  // when the exclusive open fails, since the file at that path is then not this run's. A copy of
  // the struct would delete the same path twice.
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// One directory per extension, directly below "extensions"; the loader in manager.cpp looks
// exactly that one level deep.
std::string extension_install_dir(std::string_view project, std::string_view name) {
  return join_path(join_path(project, "extensions"), name);
}

// "demo" and "1.2.0" give "demo-1.2.0.qxs". The hyphen after the name is what
// old_extension_version_files matches on, so the two must change together.
std::string package_file_name(std::string_view name, std::string_view version) {
  return std::string(name) + "-" + std::string(version) + ".qxs";
}

std::string installed_package_path(std::string_view project, std::string_view name, std::string_view version) {
  return join_path(extension_install_dir(project, name), package_file_name(name, version));
}

Result<std::string> resolve_directory(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence the free deleter. It also
  // resolves links and fails when the path does not exist.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return err("Failed to resolve directory " + quoted(path) + ": " + os_error_text(errno));
  struct stat st;
  if (::stat(real.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return err(quoted(path) + " is not a directory");
  return std::string(real.get());
}

// Picks the loader by kind and runtime mode just as load_extensions does, but starts no shared
// service. The runner goes out of scope before the registry is built, so a success leaves nothing
// loaded.
Result<void> verify_package_loads(const ExtensionPackage& package, const std::string& project_dir) {
  if (package.manifest.kind == ExtensionKind::Wasm) {
    auto runner = package.manifest.runtime.mode == RuntimeMode::Shared
                      ? WasmRunner::load_shared(0, project_dir, package)
                      : WasmRunner::load_thread_local(0, project_dir, package);
    if (!runner.ok()) return err(std::move(runner).error());
  } else {
    auto runner = QxRunner::load(0, project_dir, package);
    if (!runner.ok()) return err(std::move(runner).error());
  }
  // The braces copy the package into a one-element list, so the caller can go on using its own.
  auto registry = build_extension_registry({package});
  if (!registry.ok()) return err(std::move(registry).error());
  return {};
}

// The descriptor stays the caller's to close, on success and on failure. After an error the
// archive is incomplete and has to be thrown away.
Result<void> write_extension_package(int fd, const std::vector<ProjectFile>& files) {
  ZipWriter writer = ZipWriter::to_file(fd);
  std::vector<uint8_t> buf(8192);
  for (const ProjectFile& f : files) {
    if (auto begun = writer.begin_entry(f.relative_path); !begun.ok())
      return err("Failed to write zip entry " + quoted(f.relative_path) + ": " + begun.error());
    // Not followed: the file could have been swapped for a link since the walk.
    const int in = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return err("Failed to open " + quoted(f.path) + ": " + os_error_text(errno));
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno and the message would then give the wrong
        // cause.
        const int e = errno;
        ::close(in);
        return err("Failed to copy contents of " + quoted(f.path) + ": " + os_error_text(e));
      }
      if (n == 0) break;
      if (auto w = writer.write(buf.data(), static_cast<size_t>(n)); !w.ok()) {
        ::close(in);
        return err("Failed to copy contents of " + quoted(f.path) + ": " + w.error());
      }
    }
    ::close(in);
    if (auto ended = writer.end_entry(); !ended.ok())
      return err("Failed to copy contents of " + quoted(f.path) + ": " + ended.error());
  }
  // Without this step the archive is not complete, even when each entry was written without error.
  if (auto done = writer.finish(); !done.ok()) return err("Failed to finish writing zip archive: " + done.error());
  return {};
}

Result<std::vector<std::string>> old_extension_version_files(const std::string& directory, std::string_view name) {
  std::vector<std::string> found;
  struct stat st;
  // A directory that does not exist yet, as on a first install, counts as having no old versions.
  // Other stat failures fall through to opendir, which reports them.
  if (::stat(directory.c_str(), &st) != 0 && errno == ENOENT) return found;
  const std::string prefix = std::string(name) + "-";
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return err("Failed to read extension directory: " + os_error_text(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  for (;;) {
    // readdir returns null both at the end and on error; only errno tells them apart, so it has to
    // be zero before each call.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) return err("Failed to read extension directory entry: " + os_error_text(errno));
      return found;
    }
    const std::string_view file = ent->d_name;
    if (file == "." || file == "..") continue;
    // Asks about the entry itself, not a link's target, so a link to a package is not a regular
    // file here and is passed over.
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return err("Failed to read type of " + quoted(join_path(directory, file)) + ": " + os_error_text(errno));
    // rfind with position 0 is a prefix test. For "demo", "demo-1.0.0.qxs" is taken;
    // "demo2-1.0.0.qxs" fails at the hyphen and ".demo-1.0.0.qxs" at its first character.
    if (!S_ISREG(st.st_mode) || !utf8_valid(file) || file.rfind(prefix, 0) != 0 || !is_extension_package_path(file)) continue;
    found.emplace_back(file);
  }
}

// The listing is complete before the first unlink, so the directory does not change while it is
// being read. A file that has meanwhile vanished is no error; any other failure stops the loop,
// and files removed before it stay removed.
Result<void> remove_old_extension_versions(const std::string& directory, std::string_view name) {
  QX_TRY(files, old_extension_version_files(directory, name));
  for (const std::string& file : files) {
    const std::string entry_path = join_path(directory, file);
    if (::unlink(entry_path.c_str()) != 0 && errno != ENOENT)
      return err("Failed to remove old extension package " + quoted(entry_path) + ": " + os_error_text(errno));
  }
  return {};
}

std::optional<std::string> ext_build(const std::vector<std::string>& args) {
  std::optional<std::string> out, dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-o" || a == "--out") {
      if (i + 1 >= args.size()) return std::string("Missing output path: -o <file.qxs>");
      // Steps over the value, so the loop does not take it for the project directory. If the
      // option is repeated, the last one wins.
      out = args[++i];
    } else if (a.rfind("--out=", 0) == 0) {
      // 6 is the length of "--out=".
      out = a.substr(6);
    } else if (!a.empty() && a[0] == '-') {
      return "Unknown build argument " + quoted(a);
    } else if (dir) {
      return "Unexpected extra build argument " + quoted(a);
    } else {
      dir = a;
    }
  }
  auto project = resolve_directory(dir.value_or("."));
  if (!project.ok()) return project.error();
  // Without an output option the manifest names the file: a project called demo gives "demo.qxs",
  // resolved from the current directory and not from the project.
  if (!out) {
    auto manifest = read_manifest_json(*project);
    if (!manifest.ok()) return manifest.error();
    out = manifest->name + ".qxs";
  }
  if (!is_extension_package_path(*out)) return "Output extension package " + quoted(*out) + " must use the .qxs suffix";
  auto output = absolute_from_cwd(*out);
  if (!output.ok()) return output.error();
  const std::string& o = *output;
  auto collected = collect_extension_project(*project, o);
  if (!collected.ok()) return collected.error();
  // Loaded before anything is created, so a project that does not load leaves neither an output
  // directory nor a temporary file behind.
  if (auto loads = verify_package_loads(collected->package, *project); !loads.ok()) return loads.error();
  const std::string parent = parent_of(o);
  if (!parent.empty())
    if (auto made = make_directories(parent); !made.ok())
      return "Failed to create output directory " + quoted(parent) + ": " + made.error();
  // Written beside the output and renamed over it once it reads back and
  // loads, so a failed build leaves an earlier package as it was.
  TempFile temp{join_path(parent, "." + file_name_of(o) + "-build-" + unique_suffix() + ".qxs")};
  // O_EXCL refuses any existing file or link at this name. Being in the output's own directory
  // keeps the later rename within one file system, where it can replace the old package in one
  // step.
  const int fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    temp.path.clear();
    return "Failed to create output package " + quoted(o) + ": " + os_error_text(e);
  }
  auto written = write_extension_package(fd, collected->files);
  // Closed before the read-back, and checked because some write errors surface only here. When
  // writing has already failed, that earlier error is the one reported.
  if (::close(fd) != 0 && written.ok()) return "Failed to finish writing zip archive: " + os_error_text(errno);
  if (!written.ok()) return written.error();
  auto back = read_extension_package(temp.path);
  if (!back.ok()) return "Failed to read back extension package " + quoted(o) + ": " + back.error();
  // Tests what was really archived, where the first trial load used the package as collected from
  // the project.
  if (auto loads = verify_package_loads(*back, *project); !loads.ok()) return loads.error();
  if (::rename(temp.path.c_str(), o.c_str()) != 0)
    return "Failed to create output package " + quoted(o) + ": " + os_error_text(errno);
  temp.path.clear();
  print_line("Built extension package: " + shown(o) + "\n");
  return std::nullopt;
}

std::optional<std::string> ext_check(const std::vector<std::string>& args) {
  if (args.size() > 1) return "Unexpected extra check argument " + quoted(args[1]);
  const std::string target = args.empty() ? "." : args[0];
  struct stat st;
  const ExtensionManifest* manifest = nullptr;
  std::optional<ExtensionPackage> package;
  std::string kind_line;
  // A target that cannot be examined also takes the package branch, where reading it produces the
  // error message.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    auto project = resolve_directory(target);
    if (!project.ok()) return project.error();
    auto collected = collect_extension_project(*project, std::nullopt);
    if (!collected.ok()) return collected.error();
    if (auto loads = verify_package_loads(collected->package, *project); !loads.ok()) return loads.error();
    package = std::move(collected->package);
    kind_line = "Extension project check passed: ";
  } else {
    auto read = read_extension_package(target);
    if (!read.ok()) return "Failed to read extension package " + quoted(target) + ": " + read.error();
    // A package file carries no project of its own, so the current directory stands in as the
    // project directory for the trial load.
    auto cwd = resolve_directory(".");
    if (!cwd.ok()) return cwd.error();
    if (auto loads = verify_package_loads(*read, *cwd); !loads.ok()) return loads.error();
    package = std::move(read).value();
    kind_line = "Extension package check passed: ";
  }
  // Taken only now, once either branch has moved the package into its final place; a pointer to
  // the earlier object would refer to moved-from data.
  manifest = &package->manifest;
  print_line(kind_line + manifest->name + " " + manifest->version + " (" +
             std::string(extension_kind_name(manifest->kind)) + ")\n");
  return std::nullopt;
}

std::optional<std::string> ext_install(const std::vector<std::string>& args) {
  if (args.empty()) return std::string("Missing extension package path: qx ext install <file.qxs> [project_dir]");
  if (args.size() > 2) return "Unexpected extra install argument " + quoted(args[2]);
  const std::string& source = args[0];
  auto project = resolve_directory(args.size() > 1 ? args[1] : ".");
  if (!project.ok()) return project.error();
  auto package = read_extension_package(source);
  if (!package.ok()) return "Failed to read extension package " + quoted(source) + ": " + package.error();
  // Comes before the first change to the project, so a package that does not load leaves the
  // project untouched.
  if (auto loads = verify_package_loads(*package, *project); !loads.ok()) return loads.error();
  const std::string& name = package->manifest.name;
  const std::string& version = package->manifest.version;
  // The version becomes part of a file name; nothing in it may leave the directory.
  if (version.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    return "Extension version " + quoted(version) + " cannot be used in a package file name";
  const std::string dir = extension_install_dir(*project, name);
  if (auto made = make_directories(dir); !made.ok())
    return "Failed to create extension directory " + quoted(dir) + ": " + made.error();
  const std::string target = installed_package_path(*project, name, version);
  auto from = absolute_from_cwd(source);
  if (!from.ok()) return from.error();
  auto to = absolute_from_cwd(target);
  if (!to.ok()) return to.error();
  // Installing a package onto itself needs no copy. Older versions beside it are left alone in
  // this case, since the removal step is further down.
  if (paths_equal(*from, *to)) {
    print_line("Extension package is already at the target location: " + shown(target) + "\n");
    return std::nullopt;
  }
  // Copied into a fresh dot file first (never removed below, never loaded),
  // so a source among the old versions survives their removal and a link at
  // the target is replaced rather than written through.
  const std::string copy_failed = "Failed to copy extension package to " + quoted(target) + ": ";
  TempFile temp{join_path(dir, "." + package_file_name(name, version) + "-install-" + unique_suffix())};
  {
    // Links are followed here, unlike in the build: a source given as a link is installed as the
    // contents it points to.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      temp.path.clear();
      return copy_failed + os_error_text(errno);
    }
    const int fd = ::open(temp.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      const int e = errno;
      ::close(in);
      temp.path.clear();
      return copy_failed + os_error_text(e);
    }
    std::vector<uint8_t> buf(65536);
    Result<void> copied;
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept in `copied` instead of returned, so that both descriptors are closed on the way
        // out.
        copied = err(os_error_text(errno));
        break;
      }
      if (n == 0) break;
      copied = write_all(fd, buf.data(), static_cast<size_t>(n));
      if (!copied.ok()) break;
    }
    // Flushes the contents to disk before the rename gives them their final name; otherwise a
    // crash could leave the new name on an incomplete file.
    if (copied.ok() && ::fsync(fd) != 0) copied = err(os_error_text(errno));
    if (::close(fd) != 0 && copied.ok()) copied = err(os_error_text(errno));
    ::close(in);
    if (!copied.ok()) return copy_failed + copied.error();
  }
  // Has to come before the rename. When the same version is reinstalled, the target
  // "demo-1.2.0.qxs" matches the removal pattern itself, so removing afterwards would delete the
  // package just put in place.
  if (auto removed = remove_old_extension_versions(dir, name); !removed.ok()) return removed.error();
  if (::rename(temp.path.c_str(), target.c_str()) != 0) return copy_failed + os_error_text(errno);
  temp.path.clear();
  // Read again from the target path, so the success line stands for the file the loader will find,
  // not for the source.
  auto installed = read_extension_package(target);
  if (!installed.ok()) return "Failed to validate installed extension package: " + installed.error();
  if (auto loads = verify_package_loads(*installed, *project); !loads.ok()) return loads.error();
  print_line("Installed extension package: " + shown(target) + "\n");
  return std::nullopt;
}

}  // namespace qx
