/*
 * Installs one extension from a registry into a project and reports failure as a text, with an
 * empty optional meaning success. Arguments become a name and optional version, the registry's
 * JSON is turned into one checked record, and that record then governs the download, the size and
 * digest comparison, and the match against the package's own manifest. Disk changes come in a
 * fixed order: temporary file, older versions set aside, new package renamed into place, README
 * written, whole project loaded. Older versions are deleted only near the end, so a failed rename
 * or project load can still put them back.
 */
#include "extensions/official_install.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "bundle/qxr.h"
#include "extensions/collector.h"
#include "extensions/ext_tools.h"
#include "extensions/manager.h"
#include "extensions/manifest.h"
#include "extensions/package.h"
#include "extensions/package_download.h"
#include "extensions/record_reader.h"
#include "io/runtime.h"
#include "libs/reqwest/http_client.h"
#include "libs/reqwest/http_stream.h"
#include "task/env_overrides.h"
#include "url/url.h"
#include "value/json.h"
#include "value/json_record.h"
#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"

#ifndef QX_OFFICIAL_REGISTRY_BASE_URL_DEFAULT
// Used only when the build does not define the macro itself; the environment variable read in
// official_registry_base_url takes precedence over both.
#define QX_OFFICIAL_REGISTRY_BASE_URL_DEFAULT "https://registry.qx.invalid/api/ext"
#endif

namespace qx {

namespace {

// Applied to each blocking operation separately, so the metadata, the package and the README each
// get the full limit rather than sharing one.
constexpr std::chrono::milliseconds kRequestLimit{kRegistryRequestLimitMs};

// Writes by length because a string_view need not end in a NUL. The flush makes each progress line
// visible before the blocking step that follows it.
void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string bq(std::string_view text) { return "`" + std::string(text) + "`"; }

// Touches only A to Z, so the result does not depend on the locale.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Accepts both letter cases, which is why install lowers the registry's digest before comparing
// it.
bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Process id plus clock reading keeps concurrent runs apart. It is not a guarantee; write_readme
// also opens with O_EXCL, so a clash fails instead of sharing a file.
std::string unique_suffix() {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(::getpid()) + "-" + std::to_string(nanos);
}

void print_help() {
  print(
      "Install from the Official QX Extension Registry\n"
      "\n"
      "Usage:\n"
      "  qx install <name> [version] [--project <dir>]\n"
      "\n"
      "Examples:\n"
      "  qx install sqlite\n"
      "  qx install sqlite 1.0.0 --project examples/app\n"
      "\n");
}

// ---- record reading ---------------------------------------------------------------------------

Result<RegistryVersion> read_version(std::string_view text, const JsonValue& v) {
  // The record type's name as it appears in JSON type errors, passed both for a non-object and to
  // the record reader.
  constexpr std::string_view words = "struct RegistryVersion";
  if (!v.is_object()) return err(json_invalid_type(text, v, words));
  QX_TRY(rec, JsonRecord::read(text, v, words,
                               {"version", "file", "download_url", "sha256", "size", "qx_min_version", "kind", "abi",
                                "yanked", "permissions"}));
  // Fields are read into locals first and moved into the record at the end, so any failing QX_TRY
  // returns its error and no half-filled record gets out.
  RegistryVersion r;
  QX_TRY(version, required_string(text, rec, "version"));
  QX_TRY(file, required_string(text, rec, "file"));
  QX_TRY(download_url, required_string(text, rec, "download_url"));
  QX_TRY(sha256, required_string(text, rec, "sha256"));
  QX_TRY(size_value, rec.require("size"));
  QX_TRY(size, json_field_u64(text, size_value, 0));
  QX_TRY(qx_min_version, required_string(text, rec, "qx_min_version"));
  QX_TRY(kind, required_string(text, rec, "kind"));
  QX_TRY(abi, required_string(text, rec, "abi"));
  QX_TRY(yanked, json_field_bool(text, rec.get("yanked"), false));
  // Optional: when the field is absent or null, r.permissions keeps its default instead of causing
  // an error.
  const JsonValue* permissions = rec.get("permissions");
  if (permissions && !permissions->is_null()) {
    QX_TRY(list, json_field_string_list(text, permissions));
    r.permissions = std::move(list);
  }
  r.version = std::move(version);
  r.file = std::move(file);
  r.download_url = std::move(download_url);
  r.sha256 = std::move(sha256);
  r.size = size;
  r.qx_min_version = std::move(qx_min_version);
  r.kind = std::move(kind);
  r.abi = std::move(abi);
  r.yanked = yanked;
  return r;
}

// ---- old versions set aside -------------------------------------------------------------------

// The installed versions of N, moved into E/.N.qx-old (a dot name: never
// loaded) while the new one is put in place; put back when the install
// fails, removed when it succeeds. Files left there by an interrupted run
// are treated alike.
class OldVersions {
 public:
  // Only builds paths and touches nothing on disk. For the name sqlite the aside directory is
  // .sqlite.qx-old inside dir.
  OldVersions(std::string dir, std::string_view name)
      : dir_(std::move(dir)), aside_(join_path(dir_, "." + std::string(name) + ".qx-old")), name_(name) {}

  // Call this before the new package is renamed into place, then finish with exactly one outcome:
  // restore() or discard(). On failure it has already undone its own moves.
  Result<void> move_aside() {
    QX_TRY(files, old_extension_version_files(dir_, name_));
    // With nothing to move and no leftover directory, used_ stays false and the later restore() or
    // discard() does nothing. A leftover directory alone is enough to go on, so that its files are
    // handled too.
    if (files.empty() && !exists()) return {};
    if (::mkdir(aside_.c_str(), 0700) != 0 && errno != EEXIST)
      return err("Failed to create directory " + bq(aside_) + ": " + os_error_text(errno));
    // EEXIST above says only that the name is taken. lstat does not follow links, so a symbolic
    // link or plain file at that name is refused and no package is moved through it.
    struct stat st;
    if (::lstat(aside_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return err(bq(aside_) + " is not a directory");
    // Set before the first rename so that restore() also works after a partial move. If the third
    // of five files fails, the two already moved are brought back.
    used_ = true;
    for (const std::string& f : files) {
      if (::rename(join_path(dir_, f).c_str(), join_path(aside_, f).c_str()) != 0) {
        // Saved first because the renames in restore() can overwrite errno.
        const int e = errno;
        restore();
        return err("Failed to move old extension package " + bq(join_path(dir_, f)) + " aside: " + os_error_text(e));
      }
    }
    return {};
  }

  // Best effort: a failure here leaves the files in the aside directory.
  void restore() {
    if (!used_) return;
    // The directory is listed again instead of remembering what was moved, so files from an
    // interrupted run return as well. The rmdir succeeds only on an empty directory, so a file
    // that could not be moved back is not lost.
    for (const std::string& f : aside_files()) (void)::rename(join_path(aside_, f).c_str(), join_path(dir_, f).c_str());
    (void)::rmdir(aside_.c_str());
    // Makes a second call, or a later discard(), do nothing.
    used_ = false;
  }

  // The point of no return: after this the older versions cannot be restored. Failures are
  // ignored, and whatever remains is picked up by the next move_aside() for this name.
  void discard() {
    if (!used_) return;
    for (const std::string& f : aside_files()) (void)::unlink(join_path(aside_, f).c_str());
    (void)::rmdir(aside_.c_str());
    used_ = false;
  }

 private:
  bool exists() const {
    struct stat st;
    return ::lstat(aside_.c_str(), &st) == 0;
  }
  // Uses the same name filter as move_aside(), so unrelated files in the directory are left alone.
  // A failed listing counts as empty: nothing is moved or deleted.
  std::vector<std::string> aside_files() const {
    Result<std::vector<std::string>> files = old_extension_version_files(aside_, name_);
    return files ? std::move(files).value() : std::vector<std::string>();
  }

  // Members are initialised in declaration order, and aside_ is built from dir_, so dir_ must stay
  // in front of it.
  std::string dir_, aside_, name_;
  bool used_ = false;
};

// readme.md through a fresh file renamed over it: a link planted at the
// name is replaced, never written through.
Result<void> write_readme(const std::string& dir, const std::string& path, std::string_view text) {
  const std::string temp = join_path(dir, ".readme.md." + unique_suffix() + ".tmp");
  // O_EXCL refuses a name that already exists, including a symbolic link, so the text only goes
  // into a file created here. The mode is narrowed by the process umask.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  int e = 0;
  // write may accept fewer bytes than asked, so the loop continues from done. An interrupted call
  // is retried, and a return of zero becomes EIO because repeating it could loop forever.
  for (size_t done = 0; done < text.size() && e == 0;) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) e = w < 0 ? errno : EIO;
    else done += static_cast<size_t>(w);
  }
  // Some file systems report a write error only at close, so it counts as a failure, but it must
  // not replace an earlier error. Closing happens on every path past the open.
  if (::close(fd) != 0 && e == 0) e = errno;
  // Reached only with the full text written, so a reader of the path finds either the previous
  // README or the whole new one.
  if (e == 0 && ::rename(temp.c_str(), path.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(temp.c_str());
    return err(os_error_text(e));
  }
  return {};
}

// Returns the error text, or nullopt on success. Everything up to the load check of the downloaded
// package leaves installed versions untouched; from move_aside() on, each failing exit has to
// decide what happens to the older files.
std::optional<std::string> install(const InstallArgs& args) {
  // Step 3-6: the arguments, then the project.
  if (!args.name) return std::string("Missing extension name: qx install <name> [version]");
  const std::string& n = *args.name;
  if (!is_snake_case(n))
    return "Extension name " + bq(n) +
           " may contain only lowercase letters, digits, and underscores, and must start with a lowercase letter";
  // Only the syntax is checked here; the parsed numbers are dropped. The original text goes into
  // the URL and is later compared with the record's version.
  if (args.version)
    if (Result<CliVersion> v = parse_version_arg(*args.version, "Extension version"); !v) return std::move(v).error();
  Result<std::string> project = resolve_directory(args.project);
  if (!project) return std::move(project).error();
  const std::string& p = *project;

  // Step 7: B is checked before the first request.
  const std::string base = official_registry_base_url();
  if (Result<void> ok = check_registry_base_url(base); !ok) return std::move(ok).error();
  // Redacted because this form ends up in the fallback README on disk; requests use base itself.
  const std::string shown_base = redact_url(base);
  // Without a version the address ends at the name and the registry's latest is chosen later. For
  // sqlite 1.0.0 the base is followed by /sqlite/1.0.0.
  const std::string meta_url = base + "/" + n + (args.version ? "/" + *args.version : "");
  Result<std::string> meta = fetch_registry_bytes(meta_url, kRegistryMetadataLimit, "Extension metadata");
  if (!meta) return std::move(meta).error();
  Result<RegistryInfo> info = parse_registry_info(*meta);
  if (!info) return "Failed to parse official extension metadata: " + info.error();
  Result<RegistryVersion> record = choose_registry_record(*info, n, args.version, base);
  if (!record) return std::move(record).error();
  const RegistryVersion& r = *record;
  const std::string& v = r.version;

  // Steps 20-23: the download into E/.N-V.tmp.qxs.
  print("Installing " + n + " " + v + "...\n\n");
  const std::string dir = extension_install_dir(p, n);
  if (Result<void> made = make_directories(dir); !made)
    return "Failed to create extension directory " + bq(dir) + ": " + made.error();
  const std::string temp = join_path(dir, "." + n + "-" + v + ".tmp.qxs");
  // The temporary name is fixed for a given name and version, so an earlier run may have left the
  // file behind. ENOENT is the normal case.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
    return "Failed to remove old temporary file " + bq(temp) + ": " + os_error_text(errno);
  print("[1/3] Downloading\n");
  // Removes the download on every early return below. An empty path disarms it, which is needed
  // once the file has been renamed or is meant to stay.
  struct TempGuard {
    std::string path;
    ~TempGuard() {
      if (!path.empty()) (void)::unlink(path.c_str());
    }
  } temp_guard{temp};
  auto download_op = download_extension_package(r.download_url, temp, r.size);
  // Blocks until the download ends or the limit passes. The partial file of a failed download is
  // removed by temp_guard.
  Result<DownloadedPackage> got = io_block_on(std::move(download_op), std::chrono::nanoseconds(kRequestLimit));
  if (!got) return std::move(got).error();

  // Steps 24-26: size and digest.
  print("\n[2/3] Verifying checksum\n");
  if (got->size != r.size)
    return "Extension package size mismatch: registry says " + std::to_string(r.size) + " bytes, actual size is " +
           std::to_string(got->size) + " bytes";
  // Only the registry's side is lowered, so this relies on the downloader giving its digest in
  // lowercase.
  if (lower_ascii(r.sha256) != got->sha256)
    return "Extension package SHA-256 mismatch: registry says " + r.sha256 + ", actual digest is " + got->sha256;
  print("\u2714 SHA-256 OK\n\n[3/3] Installing\n");

  // Steps 27-30: the package itself, against the record.
  Result<ExtensionPackage> package = read_extension_package(temp);
  // The digest shows only that the bytes are those the registry described. The package must also
  // be well formed, and its manifest must agree with the record in name, version, kind, ABI and
  // minimum QX version.
  if (!package) return "Failed to validate downloaded extension package: " + package.error();
  const ExtensionManifest& m = package->manifest;
  if (m.name != n) return "Package manifest.name " + bq(m.name) + " does not match registry name " + bq(n);
  if (m.version != v) return "Package manifest.version " + bq(m.version) + " does not match registry version " + bq(v);
  const std::string kind(extension_kind_name(m.kind));
  if (kind != r.kind) return "Package manifest.kind " + bq(kind) + " does not match registry kind " + bq(r.kind);
  if (m.abi != r.abi) return "Package manifest.abi " + bq(m.abi) + " does not match registry abi " + bq(r.abi);
  if (m.qx_min_version != r.qx_min_version)
    return "Package qx_min_version " + bq(m.qx_min_version) + " does not match registry qx_min_version " +
           bq(r.qx_min_version);
  // Runs while the package still has its temporary name, so one that cannot load is rejected
  // before any installed version is moved.
  if (Result<void> loads = verify_package_loads(*package, p); !loads) return std::move(loads).error();

  // Steps 31-32: the older versions aside, the new one in place.
  OldVersions old(dir, n);
  if (Result<void> moved = old.move_aside(); !moved) {
    temp_guard.path.clear();  // kept: the next run removes it
    return std::move(moved).error();
  }
  const std::string target = installed_package_path(p, n, v);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved before restore(), whose own system calls can change errno.
    const int e = errno;
    old.restore();
    return "Failed to write extension package " + bq(target) + ": " + os_error_text(e);
  }
  // The temporary name is gone after the rename, so the guard has nothing left to remove.
  temp_guard.path.clear();

  // Step 33: the registry's README, else ours.
  Result<std::string> readme =
      fetch_registry_bytes(base + "/" + n + "/readme/" + v, kRegistryReadmeLimit, "Extension README");
  // A README that cannot be fetched does not fail the install; a short one is built from the
  // record instead.
  const std::string readme_text = readme ? std::move(readme).value() : fallback_readme(n, v, shown_base, r.file, r.sha256);
  const std::string readme_path = join_path(dir, "readme.md");
  // The new package is already in place and stays there, so the older versions are discarded even
  // though an error is returned.
  if (Result<void> written = write_readme(dir, readme_path, readme_text); !written) {
    old.discard();
    return "Failed to write extension README " + bq(readme_path) + ": " + written.error();
  }

  // Step 34: the project must still load as a whole.
  {
    // Loads the complete project, since a package that loads alone may still fail beside the
    // others. The inner scope releases the manager before the older files are deleted.
    Result<std::shared_ptr<ExtensionManager>> loaded = load_extensions(p);
    if (!loaded) {
      (void)::unlink(target.c_str());
      // Must follow the unlink above. When the same version is reinstalled, the old file can
      // return to that very name, and unlinking afterwards would delete it.
      old.restore();
      return "Failed to scan project extensions after installation; the new package was removed: " + loaded.error();
    }
  }
  old.discard();
  print("\u2714 completed\n\nDone.\n");
  return std::nullopt;
}

}  // namespace

// Accepts exactly three runs of digits. Suffixes such as -beta are refused, and leading zeros
// pass, so 01.0.0 yields the same numbers as 1.0.0.
Result<CliVersion> parse_cli_version(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is pushed without a dot after it. For 1.2.3
  // the parts close at positions 1, 3 and 5; 1..3 also gives three parts, the middle one empty and
  // refused below.
  for (size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '.') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (parts.size() != 3) return err("Version must use the three-part major.minor.patch format");
  uint64_t numbers[3];
  for (size_t k = 0; k < 3; ++k) {
    if (parts[k].empty()) return err("Version components may contain only digits");
    for (char c : parts[k])
      if (c < '0' || c > '9') return err("Version components may contain only digits");
    uint64_t n = 0;
    for (char c : parts[k]) {
      const auto d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying, so n * 10 + d cannot wrap. With n = 1844674407370955161 the
      // digit 5 still fits and gives UINT64_MAX, while for 6 the bound drops to
      // 1844674407370955160 and the number is refused.
      if (n > (UINT64_MAX - d) / 10) return err("Failed to parse version component: number too large to fit in target type");
      n = n * 10 + d;
    }
    numbers[k] = n;
  }
  return CliVersion{numbers[0], numbers[1], numbers[2]};
}

Result<CliVersion> parse_version_arg(std::string_view text, std::string_view label) {
  Result<CliVersion> v = parse_cli_version(text);
  if (!v) return err("Invalid " + std::string(label) + " " + bq(text) + ": " + v.error());
  return v;
}

// The first plain argument is the name and the second the version; options may stand between them.
// If --project is repeated, the last one wins.
Result<InstallArgs> parse_install_args(const std::vector<std::string>& args) {
  InstallArgs out;
  // A separate pass, so a help flag wins wherever it stands, even beside arguments that would be
  // errors.
  for (const std::string& a : args)
    if (a == "-h" || a == "--help") {
      out.help = true;
      return out;
    }
  constexpr std::string_view missing_dir = "Missing directory argument for --project";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--project") {
      if (i + 1 >= args.size()) return err(std::string(missing_dir));
      // Takes the next argument as it is and skips it, so it is not read again as a name or
      // option.
      out.project = args[++i];
    } else if (a.starts_with("--project=")) {
      // 10 is the length of "--project=". Trimming only tests for a blank value; the directory is
      // stored with its spaces.
      std::string rest = a.substr(10);
      if (trim_unicode_space(rest).empty()) return err(std::string(missing_dir));
      out.project = std::move(rest);
    } else if (a.starts_with("-")) {
      return err("Unknown install argument " + bq(a));
    } else if (!out.name) {
      out.name = a;
    } else if (!out.version) {
      out.version = a;
    } else {
      return err("Unexpected extra install argument " + bq(a));
    }
  }
  return out;
}

// Trailing slashes are dropped because callers append "/" and the name, and choose_registry_record
// compares the resulting download address character by character.
std::string official_registry_base_url() {
  std::string base = get_env_var("QX_OFFICIAL_REGISTRY_BASE_URL").value_or(QX_OFFICIAL_REGISTRY_BASE_URL_DEFAULT);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

Result<void> check_registry_base_url(std::string_view base) {
  Result<UrlRecord> url = parse_url(base);
  // Stays false for an address that does not parse, has no host or uses another scheme, so all of
  // these share one error.
  bool ok = false;
  if (url && url->host && !url->host->empty()) {
    if (url->scheme == "https") ok = true;
    else if (url->scheme == "http") ok = is_loopback_host(*url->host);
  }
  if (ok) return {};
  return err("QX_OFFICIAL_REGISTRY_BASE_URL must be an https URL (http only for a loopback host): " +
             redact_url(base));
}

// Checks only the JSON shape and field types. Whether the values make sense is left to
// choose_registry_record, and only for the chosen version, but one malformed entry fails the
// entire list.
Result<RegistryInfo> parse_registry_info(std::string_view text) {
  QX_TRY(doc, json_parse(text));
  constexpr std::string_view words = "struct RegistryInfo";
  if (!doc.is_object()) return err(json_invalid_type(text, doc, words));
  QX_TRY(rec, JsonRecord::read(text, doc, words, {"name", "latest", "versions"}));
  RegistryInfo info;
  QX_TRY(name, required_string(text, rec, "name"));
  QX_TRY(latest, required_string(text, rec, "latest"));
  QX_TRY(versions, rec.require("versions"));
  if (!versions->is_array()) return err(json_invalid_type(text, *versions, "a sequence"));
  for (const JsonValue& item : versions->items()) {
    QX_TRY(r, read_version(text, item));
    info.versions.push_back(std::move(r));
  }
  info.name = std::move(name);
  info.latest = std::move(latest);
  return info;
}

// Picks one version and checks each field install relies on; the first failing check gives the
// error. The record is returned by value, so it does not depend on info staying alive.
Result<RegistryVersion> choose_registry_record(const RegistryInfo& info, std::string_view name,
                                               const std::optional<std::string>& wanted_arg, std::string_view base) {
  if (info.name != name)
    return err("Registry metadata name " + bq(info.name) + " does not match requested name " + bq(name));
  if (!wanted_arg && info.latest.empty()) return err("Registry metadata is missing the latest version");
  // Matched as text, not as numbers: 01.0.0 does not find 1.0.0. If a version is listed twice, the
  // first entry is used.
  const std::string wanted = wanted_arg ? *wanted_arg : info.latest;
  const RegistryVersion* found = nullptr;
  for (const RegistryVersion& r : info.versions)
    if (r.version == wanted) {
      found = &r;
      break;
    }
  if (!found) return err("Official extension " + bq(name) + " has no version " + bq(wanted));
  const RegistryVersion& r = *found;
  // Needed for the text taken from latest, which has not been checked yet, before it becomes part
  // of a file name and a path.
  QX_TRY(version, parse_version_arg(r.version, "Registry version"));
  (void)version;
  QX_TRY(min, parse_version_arg(r.qx_min_version, "qx_min_version"));
  // Applies to a version asked for by name as well as to the latest one.
  if (r.yanked) return err("Official extension " + bq(name) + " version " + bq(r.version) + " has been withdrawn");
  const std::string file = package_file_name(name, r.version);
  if (r.file != file) return err("Registry metadata file " + bq(r.file) + " does not match expected filename " + bq(file));
  // The record's address must equal the one built here, so it cannot point outside the base that
  // check_registry_base_url accepted.
  const std::string official = std::string(base) + "/" + std::string(name) + "/download/" + r.version;
  if (r.download_url != official)
    return err("Registry metadata download_url " + bq(redact_url(r.download_url)) + " does not match official URL " +
               bq(redact_url(official)));
  // Rejects an absurd size before the value is handed to the downloader as the expected length.
  if (r.size == 0 || r.size > kMaxPackageDownloadBytes)
    return err("Registry metadata size must be in the range 1..=" + std::to_string(kMaxPackageDownloadBytes));
  if (!is_hex64(r.sha256)) return err("Registry metadata SHA-256 " + bq(r.sha256) + " is not a 64-digit hexadecimal value");
  if (!((r.kind == "qx" && r.abi == "qxs-qx-1") || (r.kind == "wasm" && r.abi == "qxs-wasi-1")))
    return err("Registry metadata kind/abi mismatch: kind=" + r.kind + " abi=" + r.abi);
  QX_TRY(have, parse_cli_version(kQxrRuntimeVersion));
  // The first differing component decides, compared as numbers. A requirement of 1.10.0 against a
  // running 1.9.5 is higher because 10 > 9, though text order would say otherwise; equal versions
  // are accepted.
  const bool higher = min.major != have.major   ? min.major > have.major
                      : min.minor != have.minor ? min.minor > have.minor
                                                : min.patch > have.patch;
  if (higher)
    return err("Extension " + bq(name) + " " + r.version + " requires QX >= " + r.qx_min_version +
               "; current version is " + kQxrRuntimeVersion);
  return r;
}

std::string fallback_readme(std::string_view name, std::string_view version, std::string_view shown_base,
                            std::string_view file, std::string_view sha256) {
  return "# " + std::string(name) + "\n\nVersion: " + std::string(version) + "\n\nInstallation source: " +
         std::string(shown_base) + "\n\nFile: " + std::string(file) + "\n\nSHA-256: " + std::string(sha256) + "\n";
}

namespace {

// Parameters are taken by value so that they live in the coroutine frame; references to the
// caller's strings could dangle across a suspension.
asio::awaitable<Result<std::string>> fetch_text(std::string url, uint64_t limit, std::string label) {
  std::string body;
  const std::string too_big = label + " size exceeds " + std::to_string(limit) + " bytes";
  HttpStreamHandler handler;
  // The handlers capture url, body and too_big by reference, which holds because these stay in the
  // frame until the awaited stream has finished. A status outside 200 to 299 stops the request
  // before its body is collected.
  handler.on_head = [&](const HttpStreamHead& h) -> Result<void> {
    if (h.status < 200 || h.status > 299)
      return err("Request to " + bq(redact_url(url)) + " returned HTTP " + std::to_string(h.status));
    // Refuses early when the server announces too much. The length may be missing, so on_chunk
    // counts the real bytes as well.
    if (h.content_length && *h.content_length > limit) return err(too_big);
    return {};
  };
  handler.on_chunk = [&](std::string_view chunk) -> Result<void> {
    // body never grows past limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, a chunk of 10 fits and one of 11 is refused before being appended.
    if (chunk.size() > limit - body.size()) return err(too_big);
    body.append(chunk);
    return {};
  };
  // Bound to a name first: a temporary inside co_await is miscompiled by GCC 12.
  auto stream = http_get_stream(url, std::move(handler), 3600000);
  Result<HttpStreamHead, HttpStreamError> got = co_await std::move(stream);
  if (!got) {
    HttpStreamError e = std::move(got).error();
    switch (e.kind) {
      case HttpStreamError::Kind::Client: co_return err("Failed to create HTTP client: " + e.text);
      case HttpStreamError::Kind::Request: co_return err("Request to " + bq(redact_url(url)) + " failed: " + e.text);
      case HttpStreamError::Kind::Body: co_return err("Failed to read " + label + ": " + e.text);
      // Passed on without a prefix, unlike the other kinds.
      case HttpStreamError::Kind::Stopped: co_return err(std::move(e.text));
    }
  }
  // Checked on the complete body, since a chunk may end in the middle of a multi-byte character.
  if (!utf8_valid(body)) co_return err(label + " is not UTF-8 text: " + utf8_error(body));
  co_return body;
}

}  // namespace

// Blocking front for fetch_text, used for both metadata and README. The label is copied into a
// string the coroutine owns and serves only in error texts.
Result<std::string> fetch_registry_bytes(const std::string& url, uint64_t limit, std::string_view label) {
  auto op = fetch_text(url, limit, std::string(label));
  return io_block_on(std::move(op), std::chrono::nanoseconds(kRequestLimit));
}

// Help counts as success and returns before any project lookup or network request.
std::optional<std::string> install_official_extension(const std::vector<std::string>& args) {
  Result<InstallArgs> parsed = parse_install_args(args);
  if (!parsed) return std::move(parsed).error();
  if (parsed->help) {
    print_help();
    return std::nullopt;
  }
  return install(*parsed);
}

}  // namespace qx
