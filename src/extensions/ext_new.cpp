/*
 * Creates a starter extension project on disk. ext_new parses the arguments, create_project checks
 * the name and the target directory, and write_new_file stores the text of each template. The last
 * component of the directory path becomes the extension name, and its camel case form names the
 * object type in the bindings and the source. The templates depend on each other: names, call IDs,
 * the type ID and the entry path must agree between them, so a change in one usually needs a
 * change in another. Existing files are never overwritten, and an error part way leaves the files
 * already written.
 */
#include "extensions/ext_new.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "extensions/collector.h"
#include "task/env_overrides.h"
#include "value/os_error.h"
#include "value/path.h"
#include "value/utf8.h"

#ifndef QX_EXTENSION_SDK_PATH_DEFAULT
// Used only when the build does not define the path; the environment variable read in
// extension_sdk_path takes precedence over either.
#define QX_EXTENSION_SDK_PATH_DEFAULT "/usr/share/qx/extension-sdk"
#endif

namespace qx {

namespace {

// For the name `my_counter` this yields `fn my_counter(value)`, which returns
// `MyCounter::new(value)`. The function and the methods `add`, `value` and `close` carry the names
// that bindings_template declares, and `add` returns the object itself to fit its declared return
// type.
std::string lib_qx_template(std::string_view n, std::string_view c) {
  std::string s;
  s.append("class ").append(c).append(" {\n");
  s += "    value_num: 0\n"
       "    new(value) {\n"
       "        this.value_num = value\n"
       "        return this\n"
       "    }\n"
       "    pub add(value) {\n"
       "        this.value_num = this.value_num + value\n"
       "        return this\n"
       "    }\n"
       "    pub value() {\n"
       "        return this.value_num\n"
       "    }\n"
       "    pub close() {\n"
       "        return true\n"
       "    }\n"
       "}\n"
       "\n";
  s.append("fn ").append(n).append("(value) {\n");
  s.append("    return ").append(c).append("::new(value)\n");
  s += "}\n";
  return s;
}

// The IDs 1 to 4 in `qx_extension!` repeat the call IDs in bindings_template, and TYPE_ID repeats
// its `type_id`, so both templates must change together. A method receives its object as the first
// argument, which the bindings do not list: `add` declares one parameter but expects two
// arguments, and `value` declares none but expects one.
std::string lib_rs_template(std::string_view n, std::string_view c) {
  const std::string name(n), type(c);
  return "use qx_extension_sdk::{\n"
         "    expect_arg_count, expect_ext_object_type, expect_int, qx_extension, ExtObject, ObjectStore, QxResult,\n"
         "    QxValue,\n"
         "};\n"
         "\n"
         "const TYPE_ID: u32 = 1;\n"
         "const TYPE_NAME: &str = \"" + type + "\";\n"
         "const MAX_OBJECTS: usize = 4096;\n"
         "\n"
         "thread_local! {\n"
         "    static OBJECTS: ObjectStore<i64> = ObjectStore::new(MAX_OBJECTS);\n"
         "}\n"
         "\n"
         "qx_extension! {\n"
         "    1 => entry_create,\n"
         "    2 => entry_add,\n"
         "    3 => entry_value,\n"
         "    4 => entry_close,\n"
         "}\n"
         "\n"
         "fn entry_create(args: &[QxValue]) -> QxResult<QxValue> {\n"
         "    expect_arg_count(args, 1, \"" + name + "\")?;\n"
         "    let value = expect_int(&args[0], \"value\")?;\n"
         "    let id = OBJECTS.with(|store| store.insert(value))?;\n"
         "    Ok(QxValue::ExtObject(ExtObject::new(TYPE_ID, id, TYPE_NAME)))\n"
         "}\n"
         "\n"
         "fn entry_add(args: &[QxValue]) -> QxResult<QxValue> {\n"
         "    expect_arg_count(args, 2, \"" + type + ".add\")?;\n"
         "    let this = expect_ext_object_type(&args[0], \"self\", TYPE_ID, TYPE_NAME)?;\n"
         "    let value = expect_int(&args[1], \"value\")?;\n"
         "    OBJECTS.with(|store| store.update(this.id, |stored| *stored += value))?;\n"
         "    Ok(args[0].clone())\n"
         "}\n"
         "\n"
         "fn entry_value(args: &[QxValue]) -> QxResult<QxValue> {\n"
         "    expect_arg_count(args, 1, \"" + type + ".value\")?;\n"
         "    let this = expect_ext_object_type(&args[0], \"self\", TYPE_ID, TYPE_NAME)?;\n"
         "    let value = OBJECTS.with(|store| store.get(this.id))?;\n"
         "    Ok(QxValue::Int(value))\n"
         "}\n"
         "\n"
         "fn entry_close(args: &[QxValue]) -> QxResult<QxValue> {\n"
         "    expect_arg_count(args, 1, \"" + type + ".close\")?;\n"
         "    let this = expect_ext_object_type(&args[0], \"self\", TYPE_ID, TYPE_NAME)?;\n"
         "    OBJECTS.with(|store| store.remove(this.id))?;\n"
         "    Ok(QxValue::Bool(true))\n"
         "}\n";
}

// The built file is called `<name>.wasm` because cargo_toml_template gives the package the same
// name, and a snake case name has no dashes for cargo to replace. The copy step matters: the
// manifest's entry is `module.wasm` in the project root, and the collector leaves out `target`.
// The doubled backslashes come out as single ones.
std::string readme_template(std::string_view n) {
  const std::string name(n);
  return "# " + name + "\n"
         "\n"
         "This is a QX WASM extension project; its source registers its call IDs explicitly with "
         "`qx-extension-sdk`.\n"
         "\n"
         "## Build\n"
         "\n"
         "```\n"
         "rustup target add wasm32-wasip1\n"
         "cargo build --release --target wasm32-wasip1\n"
         "```\n"
         "\n"
         "Copy the built module to `module.wasm` in the project root:\n"
         "\n"
         "```\n"
         "copy target\\wasm32-wasip1\\release\\" + name + ".wasm module.wasm\n"
         "```\n"
         "\n"
         "Then pack the extension:\n"
         "\n"
         "```\n"
         "qx ext build .\n"
         "```\n";
}

// The final component of `dir`, when it is an ordinary UTF-8 name.
std::optional<std::string> extension_name_of(std::string_view dir) {
  // `work/my_ext` gives `my_ext`. A path such as `/` or one ending in `..` gives no name, because
  // the path is not resolved against the file system.
  const std::vector<PathComponent> parts = path_components(dir);
  if (parts.empty() || parts.back().type != PathComponent::Name) return std::nullopt;
  const std::string_view name = parts.back().name;
  if (name.empty() || !utf8_valid(name)) return std::nullopt;
  return std::string(name);
}

// The name is checked before the disk is touched, so a bad name leaves nothing behind. The target
// may be missing or an empty directory; anything else is refused.
Result<void> create_project(const std::string& dir, ExtensionKind kind) {
  auto name = extension_name_of(dir);
  if (!name) return err("Could not derive extension name from " + quoted(display_path(dir)));
  // The templates insert the name into JSON, TOML and source text without escaping it, and also
  // use it as an identifier. This rule is what makes that possible.
  if (!is_snake_case(*name))
    return err("Extension name " + quoted(*name) +
               " may contain only lowercase letters, digits, and underscores, and must start with a lowercase letter");
  struct stat st;
  // When stat fails for whatever reason, the path is treated as missing, and make_directories
  // below reports a real problem. A link to an empty directory is accepted, since stat follows it.
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return err(quoted(dir) + " already exists but is not a directory");
    DIR* d = ::opendir(dir.c_str());
    if (!d) return err("Failed to read directory " + quoted(dir) + ": " + os_error_text(errno));
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") empty = false;
    }
    ::closedir(d);
    if (!empty) return err("Extension project directory " + quoted(dir) + " already exists and is not empty");
  }
  // Needs no branch for a directory that is already there, because make_directories accepts one.
  if (auto made = make_directories(dir); !made.ok())
    return err("Failed to create extension project directory: " + made.error());
  const std::string type = to_camel_case(*name);
  QX_TRY_VOID(write_new_file(join_path(dir, "manifest.json"), manifest_template(*name, kind)));
  QX_TRY_VOID(write_new_file(join_path(dir, "bindings.json"), bindings_template(*name)));
  const std::string src = join_path(dir, "src");
  if (auto made = make_directories(src); !made.ok()) return err("Failed to create src directory: " + made.error());
  if (kind == ExtensionKind::Qx) {
    QX_TRY_VOID(write_new_file(join_path(src, "lib.qx"), lib_qx_template(*name, type)));
  } else {
    // None of these files is the `module.wasm` that the manifest names as entry; it has to come
    // from building the crate, as the README explains.
    QX_TRY_VOID(write_new_file(join_path(dir, "Cargo.toml"), cargo_toml_template(*name, extension_sdk_path())));
    QX_TRY_VOID(write_new_file(join_path(src, "lib.rs"), lib_rs_template(*name, type)));
    QX_TRY_VOID(write_new_file(join_path(dir, "README.md"), readme_template(*name)));
  }
  // Reached only after every file has been written, so this line means the project is complete.
  const std::string line = "Created extension project: " + display_path(normalize_path(dir)) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace

// The path is not checked for existence here; it is only written into Cargo.toml as the dependency
// path.
std::string extension_sdk_path() {
  if (auto env = get_env_var("QX_EXTENSION_SDK_PATH")) return *env;
  return QX_EXTENSION_SDK_PATH_DEFAULT;
}

// Matches the exact lowercase words only, so `WASM` is refused.
Result<ExtensionKind> parse_kind_arg(std::string_view text) {
  if (text == "qx") return ExtensionKind::Qx;
  if (text == "wasm") return ExtensionKind::Wasm;
  return err("Unsupported extension kind " + quoted(text) + "; expected qx or wasm");
}

// Splits at underscores and raises the first letter of each piece: `my_ext2` becomes `MyExt2`.
// Empty pieces vanish, so `a_b` and `a__b` both give `AB`. A first character outside a to z is
// kept, so `v_2` gives `V2`.
std::string to_camel_case(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('_', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const char first = piece[0];
      out += first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
      out.append(piece.substr(1));
    }
    // After the last piece `end` is the text size, so `start` moves one past it and the loop
    // stops.
    start = end + 1;
  }
  return out;
}

// Creates the file and any missing parent directories. If a write fails, the partly written file
// remains.
Result<void> write_new_file(const std::string& path, std::string_view content) {
  const std::string exists = "File " + quoted(path) + " already exists; refusing to overwrite it";
  struct stat st;
  // Comes before the parent directories are made, so a refusal changes nothing. lstat also reports
  // a link whose target is missing.
  if (::lstat(path.c_str(), &st) == 0) return err(exists);
  const std::vector<PathComponent> parts = path_components(path);
  if (parts.size() > 1 && parts.back().type == PathComponent::Name) {
    // Cuts the last name off the text: `a/b/f.json` has 10 characters, less 6 for `f.json`, which
    // leaves `a/b/`. A bare file name has one component and skips this step.
    const std::string parent = path.substr(0, path.size() - parts.back().name.size());
    if (auto made = make_directories(parent); !made.ok())
      return err("Failed to create directory " + quoted(normalize_path(parent)) + ": " + made.error());
  }
  // O_EXCL makes the check and the creation one step, so a file that appeared after the lstat is
  // still not overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) return err(exists);
    return err("Failed to write " + quoted(path) + ": " + os_error_text(errno));
  }
  size_t done = 0;
  // write may take only part of the data, so `done` moves on by what was accepted and the rest is
  // tried again.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of 0 sets no errno, so EIO stands for it. The value is saved before close can
      // change it.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err("Failed to write " + quoted(path) + ": " + os_error_text(e));
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return err("Failed to write " + quoted(path) + ": " + os_error_text(errno));
  return {};
}

// The kind sets three fields together: `kind`, `abi` and `entry`. The entry must match where the
// file ends up: create_project writes `src/lib.qx`, and the README has the built module copied to
// `module.wasm`.
std::string manifest_template(std::string_view n, ExtensionKind kind) {
  const std::string name(n);
  return "{\n"
         "    \"format\": \"qxs\",\n"
         "    \"format_version\": 1,\n"
         "    \"name\": \"" + name + "\",\n"
         "    \"version\": \"1.0.0\",\n"
         "    \"description\": \"" + name + " extension\",\n"
         "    \"author\": \"\",\n"
         "    \"kind\": \"" + std::string(extension_kind_name(kind)) + "\",\n"
         "    \"abi\": \"" + std::string(extension_kind_abi(kind)) + "\",\n"
         "    \"qx_min_version\": \"1.1.3\",\n"
         "    \"api_version\": 1,\n"
         "    \"entry\": \"" + std::string(kind == ExtensionKind::Qx ? "src/lib.qx" : "module.wasm") + "\",\n"
         "    \"bindings\": \"bindings.json\",\n"
         "    \"permissions\": [],\n"
         "    \"limits\": {\n"
         "        \"max_args_bytes\": 16777216,\n"
         "        \"max_result_bytes\": 16777216\n"
         "    }\n"
         "}\n";
}

// The type name is derived with the same to_camel_case call that create_project uses for the
// source, so both agree. Call IDs run on from the function (1) through the methods (2 to 4)
// instead of restarting, because lib_rs_template dispatches all of them from one table. `close` is
// the method marked as `dispose`.
std::string bindings_template(std::string_view n) {
  const std::string name(n), type = to_camel_case(n);
  return "{\n"
         "    \"api_version\": 1,\n"
         "    \"functions\": [\n"
         "        {\n"
         "            \"name\": \"" + name + "\",\n"
         "            \"id\": 1,\n"
         "            \"params\": [\n"
         "                { \"name\": \"value\", \"type\": \"int\" }\n"
         "            ],\n"
         "            \"returns\": \"" + type + "\"\n"
         "        }\n"
         "    ],\n"
         "    \"objects\": [\n"
         "        {\n"
         "            \"name\": \"" + type + "\",\n"
         "            \"type_id\": 1,\n"
         "            \"methods\": [\n"
         "                {\n"
         "                    \"name\": \"add\",\n"
         "                    \"id\": 2,\n"
         "                    \"params\": [\n"
         "                        { \"name\": \"value\", \"type\": \"int\" }\n"
         "                    ],\n"
         "                    \"returns\": \"" + type + "\"\n"
         "                },\n"
         "                {\n"
         "                    \"name\": \"value\",\n"
         "                    \"id\": 3,\n"
         "                    \"params\": [],\n"
         "                    \"returns\": \"int\"\n"
         "                },\n"
         "                {\n"
         "                    \"name\": \"close\",\n"
         "                    \"id\": 4,\n"
         "                    \"params\": [],\n"
         "                    \"returns\": \"bool\",\n"
         "                    \"lifecycle\": \"dispose\"\n"
         "                }\n"
         "            ]\n"
         "        }\n"
         "    ]\n"
         "}\n";
}

std::string cargo_toml_template(std::string_view n, std::string_view sdk_path) {
  // Double quotes are escaped for TOML; backslashes are written as they are.
  std::string sdk;
  // A path `/opt/my "sdk"` is written as `/opt/my \"sdk\"`, so its quotes do not end the TOML
  // string early.
  for (char ch : display_path(sdk_path)) {
    if (ch == '"') sdk += '\\';
    sdk += ch;
  }
  // The empty `[workspace]` table makes the crate its own workspace root, so cargo does not try to
  // attach it to a workspace in a parent directory. `cdylib` makes the build produce a loadable
  // module instead of a Rust library.
  return "[package]\n"
         "name = \"" + std::string(n) + "\"\n"
         "version = \"1.0.0\"\n"
         "edition = \"2021\"\n"
         "publish = false\n"
         "\n"
         "[workspace]\n"
         "\n"
         "[lib]\n"
         "crate-type = [\"cdylib\"]\n"
         "\n"
         "[profile.release]\n"
         "opt-level = \"z\"\n"
         "lto = true\n"
         "codegen-units = 1\n"
         "panic = \"abort\"\n"
         "strip = true\n"
         "\n"
         "[dependencies]\n"
         "qx-extension-sdk = { path = \"" + sdk + "\" }\n";
}

// Options may stand before or after the directory. Without `--kind` the project is of kind qx; if
// it is given more than once, each value must be valid and the last one wins.
std::optional<std::string> ext_new(const std::vector<std::string>& args) {
  ExtensionKind kind = ExtensionKind::Qx;
  std::optional<std::string> dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string_view> value;
    if (a == "--kind") {
      if (i + 1 >= args.size()) return std::string("Missing value for --kind: qx or wasm");
      // Takes the next word whatever it looks like, so `--kind -x` is reported as an unsupported
      // kind and not as an unknown argument.
      value = args[++i];
    } else if (a.rfind("--kind=", 0) == 0) {
      // The prefix `--kind=` is 7 characters long, so `--kind=wasm` leaves `wasm`. A bare
      // `--kind=` leaves an empty text, which parse_kind_arg refuses.
      value = std::string_view(a).substr(7);
    } else if (!a.empty() && a[0] == '-') {
      return "Unknown new argument " + quoted(a);
    } else if (dir) {
      return "Unexpected extra new argument " + quoted(a);
    } else {
      dir = a;
    }
    if (value) {
      auto k = parse_kind_arg(*value);
      if (!k.ok()) return k.error();
      kind = *k;
    }
  }
  // Tested only after all words are parsed, so a bad option is reported before a missing
  // directory.
  if (!dir) return std::string("Missing extension project directory: qx ext new <dir>");
  auto made = create_project(*dir, kind);
  if (!made.ok()) return made.error();
  return std::nullopt;
}

}  // namespace qx
