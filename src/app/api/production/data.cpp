#include "app/api/production/data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/api/production/atomic_write.h"
#include "app/api/production/common.h"
#include "app/commands/ipc_json.h"
#include "libs/files/fs_io.h"
#include "value/path.h"

namespace qx {

namespace {

// As deep as a page's message may be: what data_store wrote always reads
// back, and a hand-made deeper file cannot cost the answer's writer stack.
constexpr size_t kLoadDepth = 128;

// The file's text between the JSON and the file, kept per thread: a fresh
// buffer of a few hundred KiB costs a page fault per page each time, far more
// than the copy itself. A buffer past this size is given back after use.
constexpr size_t kKeptTextCapacity = 1u << 20;

std::string& text_buffer() {
  thread_local std::string text;
  return text;
}

void release_large_text(std::string& text) {
  if (text.capacity() > kKeptTextCapacity) std::string().swap(text);
}

// The "sessions" directory of the obtained (not yet validated) name.
Result<std::string, std::string> sessions_dir(const std::string& name) {
  QX_TRY(valid, validate_app_data_name(name));
  QX_TRY(home, app_data_home(valid));
  return join_path(home, "sessions");
}

// The value of the open data file, read through `text`.
Result<JsonValue, std::string> parse_data_file(int fd, const struct stat& st, std::string& text) {
  if (Result<void> read = read_fd_into(fd, st, text); !read)
    return err("Failed to read application data: " + read.error());
  // A file growing while it is read is held to the same limit.
  if (text.size() > kAppDataFileLimit) return err(std::string("Application data file exceeds the 4 MiB limit"));
  Result<JsonValue> value = json_parse(text, JsonReadOptions{kLoadDepth});
  if (!value) return err("Failed to parse application data: " + value.error());
  return std::move(value).value();
}

Result<JsonValue, std::string> load_data(AppState& state, const std::string& key) {
  QX_TRY(name, current_app_data_name(state));
  QX_TRY_VOID(validate_app_data_key(key));
  QX_TRY(dir, sessions_dir(name));
  const std::string path = join_path(dir, key + ".json");
  const std::optional<struct stat> st = stat_path(path);
  if (!st || !S_ISREG(st->st_mode)) return JsonValue::make_null();
  // Opened once: the size is checked on the file that is read.
  // Non-blocking: a FIFO swapped in after the check must not hold the thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return err("Failed to read application data: " + fs_error_text(errno));
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return err("Failed to read application data: " + fs_error_text(errno));
  if (static_cast<uint64_t>(opened.st_size) > kAppDataFileLimit)
    return err(std::string("Application data file exceeds the 4 MiB limit"));
  std::string& text = text_buffer();
  Result<JsonValue, std::string> loaded = parse_data_file(fd.get(), opened, text);
  release_large_text(text);
  return loaded;
}

Result<void, std::string> write_data(const std::string& name, const std::string& key, const std::string& text) {
  if (text.size() > kAppDataFileLimit) return err(std::string("An application data file cannot exceed 4 MiB"));
  QX_TRY(sessions, sessions_dir(name));
  // Both the data directory and "sessions" are private when made here; once
  // "sessions" is there one look replaces a mkdir and a stat of each.
  if (const std::optional<struct stat> st = stat_path(sessions); !st || !S_ISDIR(st->st_mode)) {
    if (auto made = create_private_dir(parent_directory(sessions)); !made)
      return err("Failed to create sessions directory: " + made.error());
    if (auto made = create_private_dir(sessions); !made)
      return err("Failed to create sessions directory: " + made.error());
  }
  return atomic_write_in_dir(join_path(sessions, key + ".json"), text, false);
}

Result<void, std::string> store_data(AppState& state, const std::string& key, const JsonValue& value) {
  QX_TRY(name, current_app_data_name(state));
  QX_TRY_VOID(validate_app_data_key(key));
  std::string& text = text_buffer();
  text.clear();
  append_json_value(text, value);
  Result<void, std::string> done = write_data(name, key, text);
  release_large_text(text);
  return done;
}

}  // namespace

Result<void, std::string> validate_app_data_key(std::string_view key) {
  const bool ok = !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!ok) return err(std::string("Invalid application data key format"));
  return {};
}

void data_store_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<void, std::string> done = store_data(env.app_state, args.text(0), args.json(1));
  if (!done) return call.responder.fail(std::move(done).error());
  call.responder.ok(JsonValue::make_null());
}

void data_load_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  Result<JsonValue, std::string> value = load_data(env.app_state, args.text(0));
  if (!value) return call.responder.fail(std::move(value).error());
  call.responder.ok(std::move(value).value());
}

}  // namespace qx
