// Methods of Fs values: files and directories at one resolved path. Every
// call checks the fs capability first and is a blocking call on the script
// thread. `write` and `prepend` truncate before they write, so a failed write
// loses the old content; `atomic_write` never does.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "libs/files/atomic_write.h"
#include "libs/files/fs_io.h"
#include "libs/files/fs_tree.h"
#include "libs/path/path_text.h"
#include "value/path.h"
#include "value/utf8.h"
#include "vm/library.h"
#include "vm/permissions.h"
#include "vm/vm.h"

namespace qx {

namespace {

// One call: the receiver's path, its display form and the arguments (the
// first one already resolved for rename, move and copy).
struct FsCall {
  // All three members borrow from fs_call_method's locals or its call, so an FsCall must not
  // outlive the method it is passed to.
  const std::string& path;
  const std::string& shown;
  std::span<const Value> args;
};

using FsMethod = Result<Value> (*)(const FsCall&);

// Declared ahead so that the table can take their addresses. Several share a name with a system
// call, which is why the bodies write ::read, ::rename and so on for the system's version.
Result<Value> path(const FsCall& c);
Result<Value> read(const FsCall& c);
Result<Value> binary(const FsCall& c);
Result<Value> lines(const FsCall& c);
Result<Value> write(const FsCall& c);
Result<Value> append(const FsCall& c);
Result<Value> prepend(const FsCall& c);
Result<Value> atomic_write_method(const FsCall& c);
Result<Value> rename(const FsCall& c);
Result<Value> move(const FsCall& c);
Result<Value> copy(const FsCall& c);
Result<Value> remove(const FsCall& c);
Result<Value> size(const FsCall& c);
Result<Value> create_dir(const FsCall& c);
Result<Value> create_file(const FsCall& c);
Result<Value> list(const FsCall& c);
Result<Value> is_dir(const FsCall& c);
Result<Value> is_file(const FsCall& c);
Result<Value> is_symlink(const FsCall& c);
Result<Value> is_exists(const FsCall& c);
Result<Value> is_absolute(const FsCall& c);
Result<Value> is_relative(const FsCall& c);
Result<Value> real_path(const FsCall& c);
Result<Value> basename(const FsCall& c);
Result<Value> filename(const FsCall& c);
Result<Value> extension(const FsCall& c);

// Maps script names to functions. "path" and "to_string" share one function, and "delete" runs
// remove because delete is a C++ keyword. An entry that modifies files must also be named in
// changes_files.
constexpr std::pair<std::string_view, FsMethod> kFsMethods[] = {
    {"path", &path},
    {"to_string", &path},
    {"read", &read},
    {"binary", &binary},
    {"lines", &lines},
    {"write", &write},
    {"append", &append},
    {"prepend", &prepend},
    {"atomic_write", &atomic_write_method},
    {"rename", &rename},
    {"move", &move},
    {"copy", &copy},
    {"delete", &remove},
    {"size", &size},
    {"create_dir", &create_dir},
    {"create_file", &create_file},
    {"list", &list},
    {"is_dir", &is_dir},
    {"is_file", &is_file},
    {"is_symlink", &is_symlink},
    {"is_exists", &is_exists},
    {"is_absolute", &is_absolute},
    {"is_relative", &is_relative},
    {"real_path", &real_path},
    {"basename", &basename},
    {"filename", &filename},
    {"extension", &extension},
};

// The content a write takes from its first argument: arrays, objects and
// instances as compact JSON, anything else as its display text (so a Bytes
// value is written as its hex text). A String is not copied.
class Content {
 public:
  explicit Content(std::span<const Value> args) {
    // Without an argument the text stays empty, so write() leaves an empty file and returns 0.
    if (args.empty()) return;
    const Value& v = args[0];
    if (v.is_string()) {
      // Points into the argument's own string, so the arguments must outlive this object.
      view_ = v.as_string();
      return;
    }
    owned_ = v.is_array() || v.is_object() || v.is_instance() ? v.to_json() : v.to_string();
    // The view refers to this object's own member; a copy of the object would still look at the
    // first one's storage.
    view_ = owned_;
  }
  std::string_view text() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};

std::string failed(std::string_view what, const std::string& shown, const std::string& why) {
  return std::string(what) + " `" + shown + "`: " + why;
}

// Shared by write, append and create_file, which differ in flags and messages. The content is
// converted before the file is opened. The result counts the bytes of this content, not
// characters: "é" in UTF-8 gives 2.
Result<Value> write_fresh(const FsCall& c, int flags, std::string_view open_what, std::string_view write_what) {
  const Content content(c.args);
  Result<Fd> fd = open_file(c.path, flags);
  if (!fd) return err(failed(open_what, c.shown, fd.error()));
  if (Result<void> w = write_all(fd.value().get(), content.text()); !w) return err(failed(write_what, c.shown, w.error()));
  return Value::integer(static_cast<int64_t>(content.text().size()));
}

Result<Value> path(const FsCall& c) { return Value::string(c.shown); }

// A regular file is read straight into the text's own storage; one that
// changes size while it is read, or has none to tell, goes through a buffer.
Result<Value> read(const FsCall& c) {
  Result<Fd> fd = open_file(c.path, O_RDONLY);
  if (!fd) return err(failed("Failed to read file", c.shown, fd.error()));
  struct stat st {};
  std::optional<Rc<StrCell>> text;
  // A size of 0 proves nothing, as files under /proc report it while having content, so those go
  // to the buffered route below.
  if (::fstat(fd.value().get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const size_t expected = static_cast<size_t>(st.st_size);
    int code = 0;
    Rc<StrCell> cell = StrCell::make_filled(expected, [&](char* out) {
      size_t have = 0;
      while (have < expected) {
        const ssize_t n = ::read(fd.value().get(), out + have, expected - have);
        if (n < 0 && errno == EINTR) continue;
        // End of file before the expected size means the file shrank. code stays 0 then, and the
        // short cell is discarded below rather than reported as an error.
        if (n <= 0) {
          code = n < 0 ? errno : 0;
          break;
        }
        have += static_cast<size_t>(n);
      }
      return have;
    });
    if (code != 0) return err(failed("Failed to read file", c.shown, fs_error_text(code)));
    char probe;
    // One more read has to return 0 to prove the end. If the file reported 10 bytes and an 11th is
    // there, the position goes back to 0 and the whole file is read again through read_fd.
    if (cell->size() == expected && ::read(fd.value().get(), &probe, 1) == 0) text = std::move(cell);
    else if (::lseek(fd.value().get(), 0, SEEK_SET) != 0) return err(failed("Failed to read file", c.shown, fs_error_text(errno)));
  }
  if (!text) {
    Result<std::string> all = read_fd(fd.value().get());
    if (!all) return err(failed("Failed to read file", c.shown, all.error()));
    text = StrCell::make(all.value());
  }
  // Both routes meet here, so no String is made from invalid UTF-8. For such files binary returns
  // the raw bytes.
  if (!utf8_valid((*text)->view())) return err(failed("Failed to read file", c.shown, "stream did not contain valid UTF-8"));
  return Value::text(Kind::String, std::move(*text));
}

Result<Value> binary(const FsCall& c) {
  Result<std::string> data = read_file(c.path);
  if (!data) return err(failed("Failed to read binary file", c.shown, data.error()));
  std::vector<Value> items;
  items.reserve(data.value().size());
  // The unsigned type matters: with a signed char, bytes from 0x80 up would become negative
  // numbers instead of 128 to 255.
  for (unsigned char b : data.value()) items.push_back(Value::integer(b));
  return Value::array(std::move(items));
}

Result<Value> lines(const FsCall& c) {
  Result<std::string> data = read_file(c.path);
  if (!data) return err("Failed to read `" + c.shown + "` line by line: " + data.error());
  const std::string& text = data.value();
  std::vector<Value> out;
  size_t pos = 0;
  // "a\r\n\nb\n" gives "a", "" and "b". A final newline does not start another line, and an empty
  // file gives an empty array.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Checking after the split is sound because a newline byte never occurs inside a multi-byte
    // UTF-8 sequence. One bad line fails the whole call, and the lines already collected are
    // dropped.
    if (!utf8_valid(line))
      return err("Failed to read `" + c.shown + "` line by line: stream did not contain valid UTF-8");
    out.push_back(Value::string(line));
    pos = next;
  }
  return Value::array(std::move(out));
}

Result<Value> write(const FsCall& c) {
  return write_fresh(c, O_WRONLY | O_CREAT | O_TRUNC, "Failed to write file", "Failed to write file");
}

Result<Value> append(const FsCall& c) {
  // O_APPEND makes the system place each write at the current end, also when another process has
  // extended the file meanwhile.
  return write_fresh(c, O_WRONLY | O_CREAT | O_APPEND, "Failed to open file", "Failed to append to");
}

Result<Value> prepend(const FsCall& c) {
  std::string old;
  // A file that does not exist counts as empty old content. A dangling link also fails with
  // ENOENT, and the lstat tells it apart and reports it. The test needs the errno of the failed
  // read, so no other call may come in between.
  if (Result<std::string> r = read_file(c.path); r) {
    old = std::move(r).value();
  } else if (errno != ENOENT || lstat_path(c.path)) {
    return err(failed("Failed to read existing file", c.shown, r.error()));
  }
  const Content content(c.args);
  // The full new content is built before the open, because O_TRUNC discards the old bytes at once.
  std::string joined;
  joined.reserve(content.text().size() + old.size());
  joined.append(content.text()).append(old);
  Result<Fd> fd = open_file(c.path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) return err("Writing file `" + c.shown + "` failed: " + fd.error());
  if (Result<void> w = write_all(fd.value().get(), joined); !w)
    return err("Writing file `" + c.shown + "` failed: " + w.error());
  // This is the size of the whole file: 3 new bytes before 5 old ones return 8, where write and
  // append would return 3.
  return Value::integer(static_cast<int64_t>(joined.size()));
}

Result<Value> atomic_write_method(const FsCall& c) {
  const Content content(c.args);
  // The optional second argument is the expected digest. Errors pass through unchanged since
  // atomic_write already names the target in them.
  return atomic_write(c.path, content.text(), c.args.size() > 1 ? &c.args[1] : nullptr);
}

Result<Value> rename(const FsCall& c) {
  // fs_call_method has put this argument through call_with_path_argument before the method runs.
  const std::string target = c.args[0].to_string();
  // An existing target file is replaced without a question, and a target on another file system
  // fails. The receiver keeps its old path; the returned Fs value carries the new one.
  if (::rename(c.path.c_str(), target.c_str()) != 0) return err(failed("Failed to rename", c.shown, fs_error_text(errno)));
  return Value::fs(target);
}

Result<Value> move(const FsCall& c) {
  // The argument is the directory to move into and the entry keeps its basename, while rename
  // takes the complete new path. An empty name is refused before any directory is created.
  const std::string name = path_basename(c.path);
  if (name.empty()) return err(std::string("move() could not determine the file name"));
  const std::string dir = c.args[0].to_string();
  if (Result<void> made = create_dir_all(dir); !made)
    return err("Creating directory `" + display_path(dir) + "` failed: " + made.error());
  const std::string target = join_path(dir, name);
  if (::rename(c.path.c_str(), target.c_str()) != 0) return err(failed("Failed to move", c.shown, fs_error_text(errno)));
  return Value::fs(target);
}

Result<Value> copy(const FsCall& c) {
  // An error from the copy is returned as it comes, without the prefix that failed adds elsewhere.
  QX_TRY_VOID(copy_dir_recursive(c.path, c.args[0].to_string()));
  return Value::boolean(true);
}

Result<Value> remove(const FsCall& c) {
  if (Result<void> r = remove_tree(c.path); !r) return err(failed("Failed to remove", c.shown, r.error()));
  return Value::boolean(true);
}

Result<Value> size(const FsCall& c) {
  // Follows links, so a link reports the size of the file it leads to.
  const std::optional<struct stat> st = stat_path(c.path);
  if (!st) return err(failed("Failed to read the size of", c.shown, fs_error_text(errno)));
  return Value::integer(static_cast<int64_t>(st->st_size));
}

Result<Value> create_dir(const FsCall& c) {
  // A directory that already exists is a success, so repeated calls return true.
  if (Result<void> made = create_dir_all(c.path); !made)
    return err("Creating directory `" + c.shown + "` failed: " + made.error());
  return Value::boolean(true);
}

Result<Value> create_file(const FsCall& c) {
  // Uses the same flags as write: an existing file is emptied, not refused. Just the messages
  // differ.
  return write_fresh(c, O_WRONLY | O_CREAT | O_TRUNC, "Failed to create file", "Failed to initialize file");
}

Result<Value> list(const FsCall& c) {
  Result<std::vector<std::string>, DirFault> names = directory_names(c.path);
  if (!names) {
    const DirFault& f = names.error();
    // A failure while reading entries gives no path, whereas a failure to open the directory names
    // it.
    return err(f.entry ? "Failed to read directory entry: " + f.text : failed("Failed to read directory", c.shown, f.text));
  }
  std::vector<Value> out;
  out.reserve(names.value().size());
  // Each name is joined to the receiver's path, so the results can be used directly as Fs values.
  // They are not sorted.
  for (const std::string& name : names.value()) out.push_back(Value::fs(join_path(c.path, name)));
  return Value::array(std::move(out));
}

Result<Value> is_dir(const FsCall& c) {
  const std::optional<struct stat> st = stat_path(c.path);
  // A failed stat gives false, not an error, so a path that may not be searched looks the same as
  // a missing one. The other three tests built on stat or lstat behave alike.
  return Value::boolean(st && S_ISDIR(st->st_mode));
}

Result<Value> is_file(const FsCall& c) {
  const std::optional<struct stat> st = stat_path(c.path);
  return Value::boolean(st && S_ISREG(st->st_mode));
}

Result<Value> is_symlink(const FsCall& c) {
  // Needs lstat: stat would follow the link and describe its target.
  const std::optional<struct stat> st = lstat_path(c.path);
  return Value::boolean(st && S_ISLNK(st->st_mode));
}

// Follows links, so a dangling link does not exist here although is_symlink returns true for it.
Result<Value> is_exists(const FsCall& c) { return Value::boolean(stat_path(c.path).has_value()); }

// Looks at the text alone and does not touch the disk. An empty path counts as relative, which
// keeps this and is_relative exact opposites.
Result<Value> is_absolute(const FsCall& c) { return Value::boolean(!c.path.empty() && c.path[0] == '/'); }

Result<Value> is_relative(const FsCall& c) { return Value::boolean(c.path.empty() || c.path[0] != '/'); }

Result<Value> real_path(const FsCall& c) {
  // With a null buffer realpath allocates the result itself, so it is copied and then freed. The
  // path has to exist, otherwise the call fails.
  char* real = ::realpath(c.path.c_str(), nullptr);
  if (!real) return err(failed("Resolving real path", c.shown, fs_error_text(errno)));
  std::string out(real);
  std::free(real);
  return Value::string(display_path(out));
}

Result<Value> basename(const FsCall& c) { return Value::string(path_basename(c.path)); }
Result<Value> filename(const FsCall& c) { return Value::string(path_filename(c.path)); }
Result<Value> extension(const FsCall& c) { return Value::string(path_extension(c.path)); }

// The methods that write, move, copy or delete: they need the write half of
// `fs` (an extension declaring only fs_read lacks it).
bool changes_files(std::string_view name) {
  // These are script names, so "delete" is listed and not remove. A name left out here would be
  // checked against Capability::Fs alone.
  constexpr std::string_view kChanging[] = {"write",  "append", "prepend", "atomic_write", "rename",     "move",
                                            "copy",   "delete", "create_dir", "create_file"};
  for (std::string_view n : kChanging)
    if (n == name) return true;
  return false;
}

// Checks the capability, resolves the target of rename, move and copy, then
// runs the method.
Result<Value, VmError> fs_call_method(const LibraryCall& call) {
  // Built on the first call and shared by later ones.
  static const LibraryMethodTable<FsMethod> table(kFsMethods);
  const unsigned need = changes_files(call.name) ? Capability::FsWrite : Capability::Fs;
  // The capability comes before the lookup, so a script without it gets the permission error even
  // for an unknown method name.
  if (Result<void, VmError> ok = call.vm.require_capability(need, call.instruction); !ok)
    return err(std::move(ok).error());
  const FsMethod method = table.find(call.name);
  if (!method) return err(call.no_method("fs"));
  // The method works on this copy; FsCall refers to it and to shown, so both must live until the
  // method returns.
  const std::string file(call.receiver.as_string());
  // A second check, on this particular path, after the general one on the capability.
  if (Result<void, VmError> ok = call.vm.require_path_capability(file, call.instruction); !ok)
    return err(std::move(ok).error());
  const std::string shown = display_path(file);
  // Holds the resolved arguments while args points at them, so it is declared outside the branch.
  std::vector<Value> resolved;
  std::span<const Value> args = call.args;
  // These three take a second path, so their arguments are resolved by the VM and replace the
  // originals.
  if (call.name == "rename" || call.name == "move" || call.name == "copy") {
    Result<std::vector<Value>, VmError> r = call.vm.call_with_path_argument(
        std::vector<Value>(args.begin(), args.end()), "fs." + std::string(call.name) + "()", call.instruction);
    if (!r) return err(std::move(r).error());
    resolved = std::move(r).value();
    args = resolved;
  }
  // Methods report plain text errors; this turns them into the VmError form that the caller
  // expects.
  return lift_library_result(call, method(FsCall{file, shown, args}));
}

}  // namespace

// Makes fs_call_method the one entry point for Fs values; the method table is reached through it.
void register_files_module() { register_library_method(Kind::Fs, &fs_call_method); }

}  // namespace qx
