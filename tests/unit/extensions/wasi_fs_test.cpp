// The guest's file system, driven through the WASI host functions with a
// guest memory of our own: escapes out of the preopened directory, rights,
// the swap of a checked file for a link, descriptor limits, guest pointers,
// and real reads, writes and listings.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <set>

#include "descriptor_fixture.h"
#include "extensions/wasi/wasi.h"
#include "extensions/wasm_runner.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// The guest ABI's numbers.
constexpr uint32_t kOk = 0, kBadf = 8, kExist = 20, kFault = 21, kLoop = 32, kMfile = 33, kNotsup = 58,
                   kNxio = 60, kNotcapable = 76;
// Bits of the 64-bit rights mask that a guest passes to path_open; a test combines them to ask for
// exactly the operations it needs.
constexpr uint64_t kRead = 1u << 1, kSeek = 1u << 2, kTell = 1u << 5, kWrite = 1u << 6, kReaddir = 1u << 14,
                   kFilestatGet = 1u << 21, kSetSize = 1u << 22;
// These belong to different arguments of path_open: the first two are open flags, while kFollow is
// a lookup flag. kCreat and kFollow share the value 1, so swapping the arguments would compile and
// ask for something else.
constexpr uint32_t kCreat = 1, kTrunc = 8, kFollow = 1;

// Falls back to the path as given when it cannot be resolved, for example because it does not
// exist.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? buf : p;
}

// A directory that cannot be opened gives the same empty set as one without entries.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.insert(e->d_name);
  ::closedir(d);
  return out;
}

// The host descriptors of this process, but the one that lists them.
std::set<int> host_fds() {
  // Tests compare two of these sets to find descriptors that were opened and not closed.
  std::set<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return out;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) out.insert(std::atoi(e->d_name));
  ::closedir(d);
  return out;
}

// top/root is the guest's "."; top/outside holds what it must not reach.
struct Tree {
  // Must stay the first member: members are initialized in the order of declaration, and the paths
  // below are built from this directory.
  test::TempDir dir;
  // The path is resolved first, so that it has no links of its own and can be compared with the
  // canonical path in messages of the host.
  std::string top = real(dir.path()), root = top + "/root", outside = top + "/outside";
  Tree() {
    for (const std::string& d : {root, root + "/sub", root + "/empty", outside}) ::mkdir(d.c_str(), 0755);
    test::write_file(root + "/inside.txt", std::string("inside"));
    test::write_file(outside + "/secret.txt", std::string("secret"));
    // Three links lead out, one by an absolute directory path, one by a relative "..", and one
    // straight to a file; only in_link stays inside.
    const std::pair<std::string, std::string> links[] = {
        {outside, "out_dir"}, {"..", "up"}, {outside + "/secret.txt", "out_file"}, {"inside.txt", "in_link"}};
    // A fatal assertion cannot be used in a constructor, so a link that could not be made is
    // reported and the test goes on.
    for (const auto& [target, name] : links) EXPECT_EQ(::symlink(target.c_str(), (root + "/" + name).c_str()), 0);
  }
};

// Plays the guest: a test puts strings and buffers into a 64 KiB vector, calls a host function by
// name with their addresses, and reads the results back from fixed slots in the same vector.
// preopen has to run before the first call, since it supplies the resolver that finds the
// functions.
class WasiFiles : public ::testing::Test {
 public:
  // Starts over with a new context each time, so a test can call it again for another tree or
  // other permissions.
  void preopen(const std::string& root, bool read, bool write) {
    ctx = std::make_shared<WasiContext>();
    std::string error;
    ASSERT_TRUE(wasi_preopen_root(*ctx, root, read, write, error)) << error;
    resolve = wasi_import_resolver(ctx);
  }

  // Builds the import a module would declare, lets the resolver turn it into a host function, and
  // runs that on the fixture's memory. The returned number is the WASI error code; a trap fails
  // the test, since even a bad pointer is expected to come back as a code.
  uint32_t call(const std::string& name, std::vector<uint64_t> args) {
    static const std::map<std::string, std::string> signatures = {
        {"path_open", "iiiiiIIii"},      {"path_filestat_get", "iiiii"}, {"path_unlink_file", "iii"},
        {"path_create_directory", "iii"}, {"path_remove_directory", "iii"}, {"path_rename", "iiiiii"},
        {"path_readlink", "iiiiii"},     {"path_filestat_set_times", "iiiiIIi"}, {"path_symlink", "iiiii"},
        {"path_link", "iiiiiii"},        {"fd_read", "iiii"},            {"fd_write", "iiii"},
        {"fd_pread", "iiiIi"},           {"fd_seek", "iIii"},            {"fd_tell", "ii"},
        {"fd_close", "i"},               {"fd_filestat_get", "ii"},      {"fd_filestat_set_size", "iI"},
        {"fd_readdir", "iiiIi"},         {"fd_prestat_get", "ii"},       {"fd_fdstat_get", "ii"}};
    wasm::ExternInfo import;
    import.module = kWasiModule;
    import.name = name;
    for (char t : signatures.at(name)) import.params.push_back(t == 'I' ? wasm::ValType::I64 : wasm::ValType::I32);
    import.results = {wasm::ValType::I32};
    auto f = resolve(import);
    EXPECT_TRUE(f.has_value()) << name;
    wasm::GuestMemory m{memory.data(), memory.size()};
    uint64_t result = 0;
    std::string trap;
    EXPECT_TRUE((*f)(m, args.data(), &result, trap)) << trap;
    return static_cast<uint32_t>(result);
  }

  // Guest bytes at a fresh address.
  uint64_t put(std::string_view s) {
    // Hands out addresses upwards and never reuses one. The step is rounded to a multiple of 8 and
    // leaves at least nine bytes free: 10 bytes of text move next by 26 & ~7 = 24. Nothing is
    // checked against the end, so what one test puts must fit between 1024 and 65536.
    const uint64_t at = next;
    std::memcpy(memory.data() + at, s.data(), s.size());
    next += (s.size() + 16) & ~size_t{7};
    return at;
  }
  uint32_t u32_at(uint64_t at) const {
    uint32_t v;
    // Copying works at any address; a cast pointer would need an aligned one.
    std::memcpy(&v, memory.data() + at, 4);
    return v;
  }
  uint64_t u64_at(uint64_t at) const {
    uint64_t v;
    std::memcpy(&v, memory.data() + at, 8);
    return v;
  }

  uint32_t open(std::string_view path, uint64_t rights, uint32_t oflags = 0, uint32_t lookup = kFollow,
                uint32_t dir = 3) {
    // The default directory 3 is the preopened root. Inheriting rights and descriptor flags are
    // passed as 0, and on success the new descriptor number is written to kFdOut.
    const uint64_t p = put(path);
    return call("path_open", {dir, lookup, p, path.size(), oflags, rights, 0, 0, kFdOut});
  }
  // Meaningful only after an open that returned kOk, and only until the next one, which overwrites
  // the slot.
  uint32_t opened() const { return u32_at(kFdOut); }

  // For the calls whose arguments are just a directory, a path and its length.
  uint32_t path_call(const std::string& name, std::string_view path) {
    const uint64_t p = put(path);
    return call(name, {3, p, path.size()});
  }
  // With lookup 0 a link in the last place is not followed, and the record describes the link
  // itself.
  uint32_t stat(std::string_view path, uint32_t lookup) {
    const uint64_t p = put(path);
    return call("path_filestat_get", {3, lookup, p, path.size(), kStatOut});
  }
  uint32_t rename(std::string_view from, std::string_view to) {
    const uint64_t a = put(from), b = put(to);
    return call("path_rename", {3, a, from.size(), 3, b, to.size()});
  }
  // fd_read or fd_write of one buffer; the count lands at kCountOut.
  uint32_t transfer(const std::string& name, uint32_t fd, uint64_t buf, uint32_t len) {
    // The guest's iovec is eight bytes, a 32-bit address and a 32-bit length.
    const uint64_t iov = put(std::string(8, '\0'));
    // The address is held in 64 bits; the four bytes copied are its low half on a little-endian
    // host, which is all a 32-bit guest address needs.
    std::memcpy(memory.data() + iov, &buf, 4);
    std::memcpy(memory.data() + iov + 4, &len, 4);
    return call(name, {fd, iov, 1, kCountOut});
  }

  // Result slots, kept below the 1024 where put starts. They do not overlap: descriptor and count
  // take 4 bytes each, the 64-bit slot 8, and the metadata record the 64 bytes from 64 to 127.
  static constexpr uint64_t kFdOut = 16, kCountOut = 24, kU64Out = 32, kStatOut = 64;
  std::vector<uint8_t> memory = std::vector<uint8_t>(1 << 16);
  uint64_t next = 1024;
  std::shared_ptr<WasiContext> ctx;
  wasm::ImportResolver resolve;
};

TEST_F(WasiFiles, EscapesFailWhenUsedAndChangeNothingOutside) {
  Tree t;
  preopen(t.root, true, true);
  // A system file is only ever read: were the sandbox broken, nothing but the
  // test's own directory could be changed.
  EXPECT_EQ(open("/etc/passwd", kRead), kNotcapable);
  EXPECT_EQ(stat("/etc/passwd", kFollow), kNotcapable);
  // Five ways out: a plain "..", an absolute path, a climb that first enters a real directory, an
  // absolute link and a relative link. Each reaches a file that exists, so a refusal cannot be a
  // mere "not found".
  const std::string rows[] = {"../outside/secret.txt", t.outside + "/secret.txt", "sub/../../outside/secret.txt",
                              "out_dir/secret.txt", "up/outside/secret.txt"};
  for (const std::string& p : rows) {
    EXPECT_EQ(open(p, kRead), kNotcapable) << "read " << p;
    // Would empty the secret file if it got through, which the content check at the end would
    // notice.
    EXPECT_EQ(open(p, kWrite, kCreat | kTrunc), kNotcapable) << "create " << p;
    EXPECT_EQ(stat(p, kFollow), kNotcapable) << "stat " << p;
    EXPECT_EQ(stat(p, 0), kNotcapable) << "lstat " << p;
    EXPECT_EQ(path_call("path_unlink_file", p), kNotcapable) << "unlink " << p;
    // The suffix makes a name that is not taken, so the call cannot fail just because the target
    // exists.
    EXPECT_EQ(path_call("path_create_directory", p + "_dir"), kNotcapable) << "mkdir " << p;
    EXPECT_EQ(path_call("path_remove_directory", p), kNotcapable) << "rmdir " << p;
    // Both directions matter: the first would pull the outside file in, the second would replace
    // it with one from inside.
    EXPECT_EQ(rename(p, "taken.txt"), kNotcapable) << "rename from " << p;
    EXPECT_EQ(rename("inside.txt", p), kNotcapable) << "rename onto " << p;
    const uint64_t q = put(p);
    EXPECT_EQ(call("path_filestat_set_times", {3, 0, q, p.size(), 0, 0, 2 | 8}), kNotcapable) << "touch " << p;
  }
  // The codes alone do not prove that nothing happened before the refusal, so the host's view of
  // the tree is compared as well.
  EXPECT_EQ(names_in(t.outside), std::set<std::string>{"secret.txt"});
  EXPECT_EQ(test::read_file(t.outside + "/secret.txt"), "secret");
  EXPECT_EQ(names_in(t.top), (std::set<std::string>{"outside", "root"}));
  EXPECT_EQ(test::read_file(t.root + "/inside.txt"), "inside");
}

TEST_F(WasiFiles, LinksAreFollowedInsideOnlyWhenAskedAndNeverOut) {
  Tree t;
  preopen(t.root, true, true);
  ASSERT_EQ(open("in_link", kRead), kOk);
  // Larger than the file, so the count has to tell where the text ends: 6 bytes for "inside".
  const uint64_t buf = put(std::string(16, '\0'));
  ASSERT_EQ(transfer("fd_read", opened(), buf, 16), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory.data() + buf), u32_at(kCountOut)), "inside");
  // The same link that opened above is refused once following is not asked for, although its
  // target lies inside.
  EXPECT_EQ(open("in_link", kRead, 0, 0), kLoop);
  EXPECT_EQ(open("out_file", kRead), kNotcapable);
  EXPECT_EQ(stat("out_file", kFollow), kNotcapable);
  // The link itself lies inside: its own metadata is the guest's to see.
  ASSERT_EQ(stat("out_file", 0), kOk);
  // Byte 16 of the metadata record holds the file type.
  EXPECT_EQ(memory[kStatOut + 16], 7);  // symbolic link
  // Guests make no links, even to names inside.
  const uint64_t target = put("inside.txt"), name = put("made");
  // The numbers 10 and 4 are the lengths of "inside.txt" and "made", and have to change with those
  // strings.
  EXPECT_EQ(call("path_symlink", {target, 10, 3, name, 4}), kNotcapable);
  EXPECT_EQ(call("path_link", {3, 0, target, 10, 3, name, 4}), kNotcapable);
  EXPECT_EQ(names_in(t.root).count("made"), 0u);
}

TEST_F(WasiFiles, RightsFollowTheDeclaredPermissions) {
  enum class Perm { Read, Write };
  // One operation under one permission. The operation takes the fixture as a parameter, since a
  // lambda in this table is written before the tree and the context it will run on exist.
  struct Row {
    const char* what;
    Perm perm;
    std::function<uint32_t(WasiFiles&)> op;
    uint32_t expected;
  };
  // Opens with the right that is granted, then uses the descriptor for the other direction. 999 is
  // no expected code, so a failure of the first step cannot pass for the refusal under test.
  auto write_through_read = [](WasiFiles& f) {
    if (f.open("inside.txt", kRead) != kOk) return 999u;
    return f.transfer("fd_write", f.opened(), f.put("x"), 1);
  };
  auto read_through_write = [](WasiFiles& f) {
    if (f.open("inside.txt", kWrite) != kOk) return 999u;
    return f.transfer("fd_read", f.opened(), f.put("....."), 5);
  };
  auto touch = [](WasiFiles& f) {
    const uint64_t p = f.put("inside.txt");
    return f.call("path_filestat_set_times", {3, 0, p, 10, 0, 0, 2 | 8});
  };
  // Listing is expected to work under either permission, as the two "list" rows show, while file
  // contents need the matching one.
  auto list = [](WasiFiles& f) {
    if (f.open(".", kReaddir) != kOk) return 999u;
    const uint64_t buf = f.put(std::string(256, '\0'));
    return f.call("fd_readdir", {f.opened(), buf, 256, 0, kCountOut});
  };
  // The "truncate" row asks only for the read right; the flag alone must be enough to need write
  // permission, or a reader could empty files.
  const Row rows[] = {
      {"create", Perm::Read, [](WasiFiles& f) { return f.open("new.txt", kWrite, kCreat); }, kNotcapable},
      {"truncate", Perm::Read, [](WasiFiles& f) { return f.open("inside.txt", kRead, kTrunc); }, kNotcapable},
      {"open to write", Perm::Read, [](WasiFiles& f) { return f.open("inside.txt", kWrite); }, kNotcapable},
      {"write through a read descriptor", Perm::Read, write_through_read, kNotcapable},
      {"unlink", Perm::Read, [](WasiFiles& f) { return f.path_call("path_unlink_file", "inside.txt"); }, kNotcapable},
      {"rename", Perm::Read, [](WasiFiles& f) { return f.rename("inside.txt", "moved.txt"); }, kNotcapable},
      {"mkdir", Perm::Read, [](WasiFiles& f) { return f.path_call("path_create_directory", "new"); }, kNotcapable},
      {"rmdir", Perm::Read, [](WasiFiles& f) { return f.path_call("path_remove_directory", "empty"); }, kNotcapable},
      {"set times", Perm::Read, touch, kNotcapable},
      {"read", Perm::Read, [](WasiFiles& f) { return f.open("inside.txt", kRead); }, kOk},
      {"list", Perm::Read, list, kOk},
      {"open to read", Perm::Write, [](WasiFiles& f) { return f.open("inside.txt", kRead); }, kNotcapable},
      {"read through a write descriptor", Perm::Write, read_through_write, kNotcapable},
      {"create", Perm::Write, [](WasiFiles& f) { return f.open("new.txt", kWrite, kCreat); }, kOk},
      {"unlink", Perm::Write, [](WasiFiles& f) { return f.path_call("path_unlink_file", "inside.txt"); }, kOk},
      {"rename", Perm::Write, [](WasiFiles& f) { return f.rename("inside.txt", "moved.txt"); }, kOk},
      {"mkdir", Perm::Write, [](WasiFiles& f) { return f.path_call("path_create_directory", "new"); }, kOk},
      {"rmdir", Perm::Write, [](WasiFiles& f) { return f.path_call("path_remove_directory", "empty"); }, kOk},
      {"list", Perm::Write, list, kOk},
  };
  for (const Row& row : rows) {
    // A new tree for each row, because the permitted operations change it: after "unlink" there
    // would be no inside.txt for "rename".
    Tree t;
    // Exactly one of the two permissions is granted.
    preopen(t.root, row.perm == Perm::Read, row.perm == Perm::Write);
    const std::set<std::string> before = names_in(t.root);
    const char* perm = row.perm == Perm::Read ? "fs_read: " : "fs_write: ";
    EXPECT_EQ(row.op(*this), row.expected) << perm << row.what;
    // A refused operation must also leave the names and the content as they were.
    if (row.expected == kNotcapable) {
      EXPECT_EQ(names_in(t.root), before) << perm << row.what;
      EXPECT_EQ(test::read_file(t.root + "/inside.txt"), "inside") << perm << row.what;
    }
    ctx.reset();
  }
}

// Loads the fixture module as an extension of the project at root, with the given permissions.
// Returns null after a reported failure, so callers assert on the pointer before using it.
std::shared_ptr<const WasmRunner> mirror_runner(const std::string& root, const char* permissions) {
  // The values are pieces of JSON text, which is why strings carry their own quotes inside the raw
  // literal and permissions are passed as a whole array such as ["fs_read"].
  auto manifest = ExtensionManifest::parse(test::manifest_text({{"name", R"("m")"}, {"kind", R"("wasm")"},
                                                                {"abi", R"("qxs-wasi-1")"}, {"entry", R"("m.wasm")"},
                                                                {"permissions", permissions}}));
  EXPECT_TRUE(manifest.ok()) << manifest.error();
  ExtensionPackage p;
  p.path = root + "/extensions/m.qxs";
  p.manifest = *manifest;
  const std::string text = test::read_file(std::string(QX_WASM_FIXTURE_DIR) + "/mirror.wasm");
  p.module_bytes = std::vector<uint8_t>(text.begin(), text.end());
  auto r = WasmRunner::load_thread_local(0, root, p);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : nullptr;
}

TEST_F(WasiFiles, AFileSwappedForALinkOutAfterTheHostCheckIsRefused) {
  Tree t;
  auto runner = mirror_runner(t.root, R"(["fs_read"])");
  ASSERT_TRUE(runner);
  // The parameter is marked as a path to read, so that the host checks the argument and rewrites
  // it: "@/inside.txt" becomes "inside.txt", relative to the project root.
  const std::vector<BindingParam> params = {{"p", BindingType::String, ParamRole::PathRead}};
  const std::vector<Value> args = {Value::string("@/inside.txt")};
  auto prepared = wasm_prepare_path_args(*runner, "f", params, args, t.root);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  const std::string guest_path((*prepared)[0].as_string());
  ASSERT_EQ(guest_path, "inside.txt");
  preopen(*runner->canonical_project_root, true, false);
  // Shows that the path opens before the swap, so that the later refusal can only come from the
  // link.
  ASSERT_EQ(open(guest_path, kRead), kOk);
  // The checked file becomes a link out before the guest opens it.
  ASSERT_EQ(::unlink((t.root + "/inside.txt").c_str()), 0);
  ASSERT_EQ(::symlink((t.outside + "/secret.txt").c_str(), (t.root + "/inside.txt").c_str()), 0);
  // The earlier check passed and is now out of date; the open has to resolve the path itself and
  // refuse.
  EXPECT_EQ(open(guest_path, kRead), kNotcapable);
}

TEST_F(WasiFiles, AnInstanceHoldsAtMost128DescriptorsAndClosesThemWithIt) {
  Tree t;
  // Taken before the preopen, so that the root directory's own host descriptor has to be closed
  // too.
  const std::set<int> before = host_fds();
  preopen(t.root, true, false);
  std::set<uint32_t> fds;
  for (int i = 0; i < 127; ++i) {  // the preopen is the 128th
    ASSERT_EQ(open("inside.txt", kRead), kOk) << i;
    fds.insert(opened());
  }
  // A set drops duplicates, so 127 entries mean that each open got a number of its own.
  EXPECT_EQ(fds.size(), 127u);
  EXPECT_EQ(fds.count(3), 0u);
  EXPECT_EQ(open("inside.txt", kRead), kMfile);
  ASSERT_EQ(call("fd_close", {40}), kOk);
  // With the table full but for one place, the next open has to succeed and take the freed number
  // 40.
  ASSERT_EQ(open("inside.txt", kRead), kOk);
  EXPECT_EQ(opened(), 40u);
  EXPECT_EQ(call("fd_close", {40}), kOk);
  EXPECT_EQ(call("fd_close", {40}), kBadf);
  // The context and the resolver made from it are both let go, since either could keep the host
  // descriptors open.
  ctx.reset();
  resolve = nullptr;
  EXPECT_EQ(host_fds(), before);
}

TEST_F(WasiFiles, HostDescriptorsAreCloseOnExecWithTheLeastAccess) {
  Tree t;
  preopen(t.root, true, true);
  // The rights asked for decide the host's access mode. Metadata alone needs no more than O_PATH,
  // which can be examined but neither read nor written.
  const struct {
    uint64_t rights;
    int access;  // O_ACCMODE bits, or O_PATH
  } rows[] = {{kRead, O_RDONLY}, {kWrite, O_WRONLY}, {kRead | kWrite, O_RDWR}, {kFilestatGet, O_PATH}};
  for (const auto& row : rows) {
    const std::set<int> before = host_fds();
    ASSERT_EQ(open("inside.txt", row.rights), kOk);
    std::set<int> added;
    for (int fd : host_fds())
      if (!before.count(fd)) added.insert(fd);
    // Exactly one new descriptor: nothing opened while resolving the path may stay behind.
    ASSERT_EQ(added.size(), 1u);
    const int fd = *added.begin();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    const int fl = ::fcntl(fd, F_GETFL);
    // O_PATH is not part of O_ACCMODE, so it is tested by its own bit. The other modes are a small
    // number under the mask, and O_RDONLY is 0, so they have to be compared and not tested as
    // bits.
    EXPECT_EQ(row.access == O_PATH ? fl & O_PATH : fl & O_ACCMODE, row.access) << row.rights;
    EXPECT_EQ(fl & O_NONBLOCK, 0);
    // Closed within the loop, so that the next row starts from a clean count.
    EXPECT_EQ(call("fd_close", {opened()}), kOk);
  }
}

TEST_F(WasiFiles, GuestPointersAreCheckedAgainstTheMemory) {
  Tree t;
  preopen(t.root, true, true);
  ASSERT_EQ(open("inside.txt", kRead | kWrite), kOk);
  const uint32_t fd = opened();
  const uint64_t end = memory.size();
  const uint64_t iov_out = put(std::string(8, '\0'));
  // The iovec itself lies inside the memory, but the buffer it names starts four bytes before the
  // end and runs 60 past it.
  const uint32_t past = uint32_t(end - 4), len = 64;
  std::memcpy(memory.data() + iov_out, &past, 4);
  std::memcpy(memory.data() + iov_out + 4, &len, 4);
  const std::set<int> fds_before = host_fds();
  // Most rows start inside the memory and end outside, so checking the start alone would let them
  // through. The row at 0xFFFFFFFF tests the sum: adding its length of 2 in 32 bits wraps to 1,
  // which looks like a valid end.
  const struct {
    const char* what;
    std::string name;
    std::vector<uint64_t> args;
  } rows[] = {
      {"path past the end", "path_open", {3, 1, end - 2, 10, 0, kRead, 0, 0, kFdOut}},
      {"path at the top of the address space", "path_open", {3, 1, 0xFFFFFFFF, 2, 0, kRead, 0, 0, kFdOut}},
      {"result past the end", "path_open", {3, 1, put("inside.txt"), 10, 0, kRead, 0, 0, end - 2}},
      {"iovec list past the end", "fd_read", {fd, end - 4, 1, kCountOut}},
      {"buffer past the end", "fd_read", {fd, iov_out, 1, kCountOut}},
      {"written buffer past the end", "fd_write", {fd, iov_out, 1, kCountOut}},
      {"listing past the end", "fd_readdir", {3, end - 8, 64, 0, kCountOut}},
      {"metadata past the end", "path_filestat_get", {3, 1, put("inside.txt"), 10, end - 32}},
      {"link text past the end", "path_readlink", {3, put("in_link"), 7, end - 1, 16, kCountOut}},
  };
  for (const auto& row : rows) EXPECT_EQ(call(row.name, row.args), kFault) << row.what;
  // Includes the row whose path is good and whose result address is not: the file must not stay
  // open when its number cannot be delivered.
  EXPECT_EQ(host_fds(), fds_before);  // nothing was opened on the way
  EXPECT_EQ(test::read_file(t.root + "/inside.txt"), "inside");
}

TEST_F(WasiFiles, FilesAreReadWrittenSoughtAndListed) {
  Tree t;
  preopen(t.root, true, true);
  // Asks for each right that the calls below on this descriptor use.
  ASSERT_EQ(open("data.bin", kRead | kWrite | kSeek | kTell | kFilestatGet | kSetSize, kCreat), kOk);
  const uint32_t fd = opened();
  // Two buffers in one write.
  const uint64_t a = put("hello "), b = put("world"), iovs = put(std::string(16, '\0'));
  // Two iovecs in a row, address then length; the write has to join them in this order into 6 + 5
  // = 11 bytes.
  const uint32_t parts[4] = {uint32_t(a), 6, uint32_t(b), 5};
  std::memcpy(memory.data() + iovs, parts, 16);
  ASSERT_EQ(call("fd_write", {fd, iovs, 2, kCountOut}), kOk);
  EXPECT_EQ(u32_at(kCountOut), 11u);
  EXPECT_EQ(test::read_file(t.root + "/data.bin"), "hello world");
  ASSERT_EQ(call("fd_tell", {fd, kU64Out}), kOk);
  EXPECT_EQ(u64_at(kU64Out), 11u);
  // The offset is signed, and the cast keeps its bits: 11 - 5 gives position 6, where "world"
  // starts.
  ASSERT_EQ(call("fd_seek", {fd, uint64_t(-5), 2, kU64Out}), kOk);  // 5 before the end
  EXPECT_EQ(u64_at(kU64Out), 6u);
  const uint64_t buf = put(std::string(16, '\0'));
  // Asks for 16 bytes with only 5 left; a short read is a success, and the count tells how much
  // arrived.
  ASSERT_EQ(transfer("fd_read", fd, buf, 16), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory.data() + buf), u32_at(kCountOut)), "world");
  const uint64_t iov = put(std::string(8, '\0'));
  const uint32_t one[2] = {uint32_t(buf), 5};
  std::memcpy(memory.data() + iov, one, 8);
  // Reads at offset 0 although the descriptor stands at the end after the last read, and
  // overwrites "world" in the same buffer.
  ASSERT_EQ(call("fd_pread", {fd, iov, 1, 0, kCountOut}), kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(memory.data() + buf), u32_at(kCountOut)), "hello");
  // Cuts the file from 11 bytes to 4.
  ASSERT_EQ(call("fd_filestat_set_size", {fd, 4}), kOk);
  ASSERT_EQ(call("fd_filestat_get", {fd, kStatOut}), kOk);
  EXPECT_EQ(memory[kStatOut + 16], 4);     // regular file
  EXPECT_EQ(u64_at(kStatOut + 32), 4u);    // size
  EXPECT_EQ(test::read_file(t.root + "/data.bin"), "hell");
  // The preopen names itself ".".
  ASSERT_EQ(call("fd_prestat_get", {3, kU64Out}), kOk);
  // The length of the preopen's name stands four bytes into the record.
  EXPECT_EQ(u32_at(kU64Out + 4), 1u);
  // A descriptor that the guest opened is no preopen, so asking for its name is refused.
  EXPECT_EQ(call("fd_prestat_get", {fd, kU64Out}), kBadf);
  EXPECT_EQ(open("data.bin", kWrite, kCreat | 4 /* exclusive */), kExist);
}

// A read or write of any of these may wait beyond every time-out (a FIFO
// whose writer never writes, a terminal): they are not opened for reading or
// writing, their names stay visible, and no host descriptor is left behind.
TEST_F(WasiFiles, FifosSocketsAndDevicesAreNotOpened) {
  Tree t;
  // The kernel itself refuses to open a socket.
  std::vector<std::pair<std::string, uint32_t>> names = {{"pipe", kNotsup}, {"sock", kNxio}};
  ASSERT_EQ(::mkfifo((t.root + "/pipe").c_str(), 0644), 0);
  // A writer holds the FIFO, so that a read of it would block.
  const int writer = ::open((t.root + "/pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  // On Linux, opening a FIFO for both reading and writing does not wait for another process at the
  // other end.
  ASSERT_GE(writer, 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = t.root + "/sock";
  // The path must be strictly shorter than the field, since the copy below includes the
  // terminating zero.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  // Binding is what creates the socket's name in the directory.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A device node needs the right to make one.
  if (::mknod((t.root + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) names.push_back({"null", kNotsup});
  preopen(t.root, true, true);
  // Taken after the test's own FIFO and socket descriptors are open, so that they do not count as
  // leaked.
  const std::set<int> before = host_fds();
  for (const auto& [name, refusal] : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(open(name, kRead), refusal);
    EXPECT_EQ(open(name, kWrite), refusal);
    EXPECT_EQ(open(name, kRead | kWrite, kTrunc), refusal);
    // Only opening for data is refused; the metadata stays available.
    EXPECT_EQ(stat(name, kFollow), kOk);
  }
  EXPECT_EQ(host_fds(), before);
  // An ordinary file still opens, so the refusals above depend on the kind of file.
  EXPECT_EQ(open("inside.txt", kRead), kOk);
  ::close(sock);
  ::close(writer);
}

TEST_F(WasiFiles, AListingInSmallPiecesResumesAtItsCookies) {
  Tree t;
  std::set<std::string> want = {".", ".."};
  for (int i = 0; i < 40; ++i) {
    const std::string name = "file_with_a_longer_name_" + std::to_string(i);
    // These names have 25 or 26 characters. With the 24-byte header an entry takes 49 or 50 bytes,
    // so the 43 entries need many calls.
    test::write_file(t.root + "/sub/" + name, std::string("x"));
    want.insert(name);
  }
  ::mkdir((t.root + "/sub/dir").c_str(), 0755);
  want.insert("dir");
  preopen(t.root, true, false);
  ASSERT_EQ(open("sub", kReaddir, 2 /* directory */), kOk);
  const uint32_t fd = opened();
  std::set<std::string> got;
  // Cookie 0 asks for the start of the directory.
  uint64_t cookie = 0;
  const uint32_t size = 100;  // room for two whole entries at most
  const uint64_t buf = put(std::string(size, '\0'));
  // Bounds the loop, so that cookies that do not advance fail the test instead of hanging it. One
  // whole entry a round would already finish within 43 rounds or so.
  for (int rounds = 0; rounds < 200; ++rounds) {
    ASSERT_EQ(call("fd_readdir", {fd, buf, size, cookie, kCountOut}), kOk);
    const uint32_t used = u32_at(kCountOut);
    uint32_t at = 0;
    // The header must be complete before the name length at offset 16 can be read from it.
    while (at + 24 <= used) {
      const uint32_t namlen = u32_at(buf + at + 16);
      if (at + 24 + namlen > used) break;  // cut at the end: asked again from its cookie
      const std::string name(reinterpret_cast<char*>(memory.data() + buf + at + 24), namlen);
      got.insert(name);
      if (name == "dir") {
        EXPECT_EQ(memory[buf + at + 20], 3);  // directory
      }
      // Advances only past whole entries. The cookie of the last one read is where the next call
      // resumes, so an entry cut off at the end is delivered again in full.
      cookie = u64_at(buf + at);
      at += 24 + namlen;
    }
    // A buffer that was not filled means that the directory has no more entries.
    if (used < size) break;
  }
  EXPECT_EQ(got, want);
}

// Installs a filter that answers openat2 with `code`; false where the
// process may not filter its own calls.
bool refuse_openat2(int code) {
  // Loads the number of the system call and compares it: a match goes on to the statement that
  // returns the error, anything else jumps over that one to be allowed. The error code travels in
  // the low bits of the return value, hence the mask.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (uint32_t(code) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The order matters: an unprivileged process may install a filter only after giving up the
  // chance of new privileges. A filter cannot be removed again, so this must run in a child
  // process.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST_F(WasiFiles, InstantiationFailsClosedWithoutBeneathResolution) {
  Tree t;
  auto runner = mirror_runner(t.root, R"(["fs_read"])");
  ASSERT_TRUE(runner);
  // ENOSYS is what a kernel without the call answers, EPERM what a container's own filter may
  // answer. Neither may lead to an instance with weaker path checks.
  for (int code : {ENOSYS, EPERM}) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The child takes the filter for good and sends its result through the pipe, so the test
    // process itself stays unfiltered.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      // Exit code 77 tells the parent that no filter could be installed. _exit ends the child
      // without running the exit handlers it inherited from the test program.
      if (!refuse_openat2(code)) ::_exit(77);
      auto rt = WasmRunnerRuntime::instantiate(*runner, nullptr);
      const std::string message = rt.ok() ? "instantiated" : rt.error();
      (void)!::write(pipe_fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Reading until the end works only because the parent has closed its own write end; otherwise
    // the loop would wait for itself.
    std::string message;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) message.append(chunk, size_t(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Without a filter nothing was tested, so this is reported as skipped rather than passed.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "seccomp filters are not allowed here";
    // The message has to name the directory and the system's own reason, so the expected text is
    // built from the same error code that the filter returned.
    EXPECT_EQ(message, "Extension `m` failed to preopen WASI project directory `" + t.root + "`: " +
                           std::strerror(code) + " (os error " + std::to_string(code) + ")");
  }
  // Without the filter the same runner instantiates.
  auto rt = WasmRunnerRuntime::instantiate(*runner, nullptr);
  EXPECT_TRUE(rt.ok()) << rt.error();
}

}  // namespace
}  // namespace qx
