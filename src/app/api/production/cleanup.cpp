/*
 * Counts and then deletes the application's own data directories in two steps that share one
 * ticket in the production state. Prepare counts the files, stores a ticket holding the name, a
 * new token and a monotonic time, and returns the token. Confirm takes that ticket out, checks it,
 * counts again and deletes. Both steps derive the name and home directory anew from the running
 * plan. Both tree walks go through DirStack and open each subdirectory relative to its parent's
 * descriptor. Counting refuses links, whereas removal unlinks them.
 */
#include "app/api/production/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "app/api/production/common.h"
#include "libs/files/fs_io.h"
#include "libs/path/path_text.h"
#include "value/path.h"

namespace qx {

namespace {

constexpr std::string_view kDirIsLink = "Application data cleanup directory cannot be a symbolic link or junction";
constexpr std::string_view kTreeHasLink = "Application data cleanup tree cannot contain symbolic links or junctions";

// Compares b with the room left above a, because a + b itself could wrap. With a two below the
// maximum and b = 5, 5 > 2 holds and the maximum is returned.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max() : a + b;
}

void count_file(CleanupCategory& into, const struct stat& st) {
  into.files = saturating_add(into.files, 1);
  // A negative size counts as 0; cast directly, -1 would become the largest uint64_t and saturate
  // the total.
  into.bytes = saturating_add(into.bytes, st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size));
}

// Open directory streams from the top of a walk down to where it is; closes
// what is left on every way out. Trees are walked with this stack rather
// than native recursion, so depth costs descriptors, never the stack.
class DirStack {
 public:
  // The walks return early on errors, so whatever levels are still open get closed here.
  ~DirStack() {
    while (!dirs_.empty()) pop();
  }
  bool empty() const { return dirs_.empty(); }
  // Needs a non-empty stack, as do top_name and pop; the walks test empty() at each turn of their
  // loops.
  DIR* top() const { return dirs_.back().dir; }
  const std::string& top_name() const { return dirs_.back().name; }
  // Takes the descriptor; false (errno set) when it cannot be a stream.
  bool push(int fd, std::string name) {
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      // close may change errno, which callers turn into the error text, so the code is kept across
      // it.
      const int code = errno;
      ::close(fd);
      errno = code;
      return false;
    }
    dirs_.push_back({dir, std::move(name)});
    return true;
  }
  // Closes the directory's descriptor with its stream, so a value got from dirfd for this level is
  // dead afterwards.
  void pop() {
    ::closedir(dirs_.back().dir);
    dirs_.pop_back();
  }
  // The descriptor of the directory holding the top one.
  int parent_fd(int base) const { return dirs_.size() > 1 ? ::dirfd(dirs_[dirs_.size() - 2].dir) : base; }

 private:
  struct Level {
    DIR* dir;
    std::string name;  // in its parent
  };
  // The first level is the root of the walk and the last is the directory being read. Each stream
  // keeps its read position, so after a pop the parent continues behind the entry just finished.
  std::vector<Level> dirs_;
};

// The next entry's name other than "." and "..", nothing at the end; the
// error is the system's text.
Result<std::optional<std::string>, std::string> next_entry(DIR* dir) {
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // zeroed before each call.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return err(fs_error_text(errno));
      return std::optional<std::string>();
    }
    const std::string_view name = e->d_name;
    // The name is copied because the next readdir on this stream may overwrite the entry.
    if (name != "." && name != "..") return std::optional<std::string>(std::string(name));
  }
}

// Looks the name up in an open directory and fails if the entry is a link or not a directory.
// Ancestors renamed or replaced meanwhile cannot redirect the lookup.
int open_dir_at(int dir_fd, const std::string& name) {
  return ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A link is judged by its target, so a link to nothing gives false.
bool exists_following(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

JsonValue category_json(const CleanupCategory& c) {
  JsonValue out = JsonValue::make_object();
  out.add_member("name", JsonValue::make_string(c.name));
  out.add_member("files", JsonValue::make_uint(c.files));
  out.add_member("bytes", JsonValue::make_uint(c.bytes));
  return out;
}

struct Totals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};

Totals totals_of(const std::vector<CleanupCategory>& categories) {
  Totals t;
  for (const CleanupCategory& c : categories) {
    t.files = saturating_add(t.files, c.files);
    t.bytes = saturating_add(t.bytes, c.bytes);
  }
  return t;
}

// Prepare and confirm both get the name here, so the ticket comparison sees the same trimmed form
// on both sides.
Result<std::string, std::string> validated_name(AppState& app) {
  QX_TRY(name, current_app_data_name(app));
  return validate_app_data_name(name);
}

// Clears the categories in their fixed order and appends each name to `cleared` once it is done.
// The first failure stops the run, and what was deleted before it stays deleted. `scanned` must
// come from preview_data_cleanup, whose order this relies on.
Result<void, std::string> clear_categories(const std::string& name, const std::string& home,
                                           const std::vector<CleanupCategory>& scanned, SecretStore& secrets,
                                           JsonValue& cleared) {
  Fd home_fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const CleanupCategoryDir& category : app_data_categories(home)) {
    QX_TRY_VOID(ensure_inside_app_data(home, category.path));
    if (category.name == "credentials") {
      // The items before their records. An unreachable store fails the
      // cleanup only when records were found whose secrets it may hold.
      auto items = secrets.clear(name, std::nullopt);
      // back() is the credentials count because app_data_categories lists that category last.
      if (!items && scanned.back().files != 0) return err("Failed to clear credentials: " + items.error());
    }
    // A category with no directory needs no removal but is still reported as cleared.
    if (exists_following(category.path)) {
      if (!home_fd) return err("Failed to clear " + std::string(category.name) + ": " + fs_error_text(errno));
      // Only the last component is used, looked up under the open home: for a path ending in
      // "/logs" that is "logs".
      if (auto removed = remove_tree_at(home_fd.get(), std::string(path_components(category.path).back().name));
          !removed)
        return err("Failed to clear " + std::string(category.name) + ": " + removed.error());
    }
    cleared.push_back(JsonValue::make_string(std::string(category.name)));
  }
  return {};
}

}  // namespace

// The order is part of the contract: credentials must stay last, since clear_categories reads its
// count from the end of the scanned list. The first text is the name reported to the page, the
// second the directory on disk.
std::array<CleanupCategoryDir, 5> app_data_categories(const std::string& home) {
  return {{
      {"knowledge_cache", join_path(home, "knowledge-cache")},
      {"sessions", join_path(home, "sessions")},
      {"logs", join_path(home, "logs")},
      {"temp", join_path(home, "temp")},
      {"credentials", join_path(home, "credentials")},
  }};
}

Result<void, std::string> ensure_inside_app_data(const std::string& home, const std::string& target) {
  const std::vector<PathComponent> base = path_components(home);
  const std::vector<PathComponent> parts = path_components(target);
  // The size test comes before std::equal, which would otherwise read past a shorter target. For
  // home "/h/.app", "/h/.app/logs" passes with one component more, while "/h/.app/a/b" has two
  // more and fails.
  const bool inside = !parts.empty() && parts.size() == base.size() + 1 && parts.back().type == PathComponent::Name &&
                      std::equal(base.begin(), base.end(), parts.begin());
  if (!inside) return err(std::string("Data cleanup target crosses the application-owned directory boundary"));
  return {};
}

// Walks depth first: a subdirectory is pushed and read to its end before its parent goes on. A
// missing path gives zero counts, and a regular file in the directory's place counts as one file.
Result<CleanupCategory, std::string> scan_cleanup_tree(const std::string& path) {
  CleanupCategory out;
  if (!exists_following(path)) return out;
  // The check above followed links, so the entry itself is examined here to tell a link from a
  // real directory.
  const std::optional<struct stat> own = lstat_path(path);
  if (!own) return err("Failed to read cleanup directory: " + fs_error_text(errno));
  if (S_ISREG(own->st_mode)) {
    count_file(out, *own);
    return out;
  }
  if (S_ISLNK(own->st_mode)) return err(std::string(kDirIsLink));
  DirStack stack;
  // O_NOFOLLOW also covers a link put in place after the lstat.
  const int top = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0 || !stack.push(top, path)) return err("Failed to read cleanup directory: " + fs_error_text(errno));
  while (!stack.empty()) {
    Result<std::optional<std::string>, std::string> entry = next_entry(stack.top());
    if (!entry) return err("Failed to read cleanup directory entry: " + entry.error());
    if (!*entry) {
      stack.pop();
      continue;
    }
    const int fd = ::dirfd(stack.top());
    struct stat st {};
    if (::fstatat(fd, (*entry)->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return err("Failed to read cleanup directory entry: " + fs_error_text(errno));
    // One link anywhere fails the whole scan. Confirm scans before it clears, so in that case
    // nothing has been deleted yet.
    if (S_ISLNK(st.st_mode)) return err(std::string(kTreeHasLink));
    if (S_ISDIR(st.st_mode)) {
      const int sub = open_dir_at(fd, **entry);
      if (sub < 0 || !stack.push(sub, **entry)) return err("Failed to read cleanup directory: " + fs_error_text(errno));
      continue;
    }
    // Everything that is neither a link nor a directory counts as a file, sockets and FIFOs
    // included; directories are not counted.
    count_file(out, st);
  }
  return out;
}

Result<std::vector<CleanupCategory>, std::string> preview_data_cleanup(const std::string& home) {
  std::vector<CleanupCategory> out;
  for (const CleanupCategoryDir& category : app_data_categories(home)) {
    QX_TRY_VOID(ensure_inside_app_data(home, category.path));
    QX_TRY(counted, scan_cleanup_tree(category.path));
    // The scan leaves the name empty, so it is filled in here.
    counted.name = std::string(category.name);
    out.push_back(std::move(counted));
  }
  return out;
}

// Deletes children before their directory, since AT_REMOVEDIR works only on an empty one. For
// a/b/f it enters a and b, unlinks f, removes b through a's descriptor, then a through `dir_fd`.
// An error stops the walk and leaves the rest in place.
Result<void, std::string> remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void, std::string>() : err(fs_error_text(errno));
  // Whatever is not a directory now (a link swapped in included) is one
  // entry to unlink.
  auto unlink_entry = [](int at, const std::string& entry) -> Result<void, std::string> {
    // An entry that is already gone counts as removed, so another process deleting at the same
    // time causes no failure.
    if (::unlinkat(at, entry.c_str(), 0) != 0 && errno != ENOENT) return err(fs_error_text(errno));
    return {};
  };
  // A directory that is no longer one when opened was swapped for a link
  // or a file: that is unlinked instead.
  auto enter = [&](int at, const std::string& entry, DirStack& stack, bool& entered) -> Result<void, std::string> {
    entered = false;
    const int fd = open_dir_at(at, entry);
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) return unlink_entry(at, entry);
      if (errno == ENOENT) return {};
      return err(fs_error_text(errno));
    }
    if (!stack.push(fd, entry)) return err(fs_error_text(errno));
    entered = true;
    return {};
  };
  if (!S_ISDIR(st.st_mode)) return unlink_entry(dir_fd, name);
  DirStack stack;
  bool entered = false;
  QX_TRY_VOID(enter(dir_fd, name, stack, entered));
  // The stack is empty at once when the top entry was unlinked or had vanished instead of being
  // entered.
  while (!stack.empty()) {
    QX_TRY(entry, next_entry(stack.top()));
    const int fd = ::dirfd(stack.top());
    if (!entry) {
      // The name is copied and the parent's descriptor fetched before pop: pop destroys the name,
      // and parent_fd counts from the level still on top.
      const std::string done = stack.top_name();
      const int parent = stack.parent_fd(dir_fd);
      stack.pop();
      if (::unlinkat(parent, done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return err(fs_error_text(errno));
      continue;
    }
    struct stat est {};
    // The entry may have vanished since it was read; then the walk moves on.
    if (::fstatat(fd, entry->c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return err(fs_error_text(errno));
    }
    if (S_ISDIR(est.st_mode)) {
      QX_TRY_VOID(enter(fd, *entry, stack, entered));
    } else {
      QX_TRY_VOID(unlink_entry(fd, *entry));
    }
  }
  return {};
}

Result<JsonValue, std::string> prepare_data_cleanup(AppState& app, ProductionState& production,
                                                    std::chrono::steady_clock::time_point now) {
  QX_TRY(name, validated_name(app));
  QX_TRY(home, app_data_home(name));
  // Counting comes before the ticket, so a failed scan leaves any earlier ticket as it was.
  QX_TRY(categories, preview_data_cleanup(home));
  const Totals totals = totals_of(categories);
  QX_TRY(token, random_uuid_simple());
  {
    QX_TRY(guard, lock_production_state(production));
    // Overwrites any earlier ticket, so only the latest preview can be confirmed. The token is
    // copied because it is also returned below.
    guard->pending_cleanup = CleanupTicket{std::move(name), token, now};
  }
  JsonValue out = JsonValue::make_object();
  out.add_member("confirm_token", JsonValue::make_string(std::move(token)));
  JsonValue list = JsonValue::make_array();
  for (const CleanupCategory& c : categories) list.push_back(category_json(c));
  out.add_member("categories", std::move(list));
  out.add_member("total_files", JsonValue::make_uint(totals.files));
  out.add_member("total_bytes", JsonValue::make_uint(totals.bytes));
  out.add_member("boundary", JsonValue::make_string("Only fixed application-owned subdirectories under " +
                                                    path_to_slashes(home) +
                                                    " will be cleared; open workspaces will not be accessed or deleted"));
  return out;
}

// Fails unless the ticket matches the current name and the given token and is at most 120 seconds
// old; exactly 120 still passes. A wrong token also uses the ticket up, and a new preview is then
// needed.
Result<JsonValue, std::string> confirm_data_cleanup(AppState& app, ProductionState& production, SecretStore& secrets,
                                                    const std::string& token,
                                                    std::chrono::steady_clock::time_point now) {
  QX_TRY(name, validated_name(app));
  std::optional<CleanupTicket> ticket;
  {
    QX_TRY(guard, lock_production_state(production));
    // Swapping under the lock leaves the state empty, so of two confirms at once only one gets the
    // ticket.
    ticket.swap(guard->pending_cleanup);
  }
  if (!ticket) return err(std::string("Obtain a data cleanup preview and complete secondary confirmation first"));
  // Spent from here on, whatever follows.
  if (ticket->app_data_name != name || ticket->confirm_token != token || now - ticket->created > kCleanupTicketLife)
    return err(std::string("Data cleanup confirmation ticket is invalid or expired"));
  QX_TRY(home, app_data_home(name));
  // Counted afresh because files may have changed since the preview. These totals, taken just
  // before deletion, are what the reply gives as removed.
  QX_TRY(categories, preview_data_cleanup(home));
  const Totals totals = totals_of(categories);
  JsonValue cleared = JsonValue::make_array();
  QX_TRY_VOID(clear_categories(name, home, categories, secrets, cleared));
  JsonValue out = JsonValue::make_object();
  out.add_member("cleared", std::move(cleared));
  out.add_member("removed_files", JsonValue::make_uint(totals.files));
  out.add_member("removed_bytes", JsonValue::make_uint(totals.bytes));
  out.add_member("workspace_untouched", JsonValue::make_bool(true));
  return out;
}

// The steady clock keeps a change of the system time from stretching or cutting the ticket's life.
void data_cleanup_prepare_command(CommandEnv& env, ArgList&, CommandCall& call) {
  Result<JsonValue, std::string> preview = prepare_data_cleanup(env.app_state, *env.production,
                                                                std::chrono::steady_clock::now());
  if (!preview) return call.responder.fail(std::move(preview).error());
  call.responder.ok(std::move(preview).value());
}

void data_cleanup_confirm_command(CommandEnv& env, ArgList& args, CommandCall& call) {
  // A store set in the environment takes precedence over the desktop's.
  SecretStore& secrets = env.secrets != nullptr ? *env.secrets : desktop_secret_store();
  Result<JsonValue, std::string> result = confirm_data_cleanup(env.app_state, *env.production, secrets, args.text(0),
                                                               std::chrono::steady_clock::now());
  if (!result) return call.responder.fail(std::move(result).error());
  call.responder.ok(std::move(result).value());
}

}  // namespace qx
