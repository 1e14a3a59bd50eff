// Workspace paths and file operations on real directories with links, with
// openat2 and with the component walk of kernels without it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/api/production/workspace.h"
#include "libs/crypto/digest.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Gives an empty string if the path can't be resolved, which includes a path that doesn't exist.
std::string canonical(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// A root "ws" with docs/a.md, a link to docs, a link out, and a file beside.
struct Fixture {
  // The root's name contains a blank, so each test that uses the fixture also covers paths with
  // one. `link` is relative and stays inside the root, while `out` and `secret-link` are absolute
  // and lead to the directory beside it.
  TempDir tmp;
  std::string root;
  std::string outside;
  Fixture() {
    root = tmp.file("ws root");
    outside = tmp.file("outside");
    ::mkdir(root.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    ::mkdir((root + "/docs").c_str(), 0755);
    write_file(root + "/docs/a.md", std::string_view("# a"));
    write_file(outside + "/secret", std::string_view("secret"));
    ::symlink("docs", (root + "/link").c_str());
    ::symlink(outside.c_str(), (root + "/out").c_str());
    ::symlink((outside + "/secret").c_str(), (root + "/secret-link").c_str());
    // Resolved only once the directory exists, as realpath needs it. The temporary directory may
    // itself lie behind a link, and the tests compare results with this string.
    root = canonical(root);
  }
};

// The parameter chooses how paths are opened: true forces the component walk. The switch isn't
// tied to the fixture object, so TearDown puts it back for the tests that run afterwards.
class Workspace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { workspace_force_component_walk(GetParam()); }
  void TearDown() override { workspace_force_component_walk(false); }
};

TEST(WorkspacePaths, RelativePathRule) {
  EXPECT_TRUE(ensure_inside_workspace("/w/a", "/w/a").ok());
  EXPECT_TRUE(ensure_inside_workspace("/w/a", "/w/a/b").ok());
  // `/w/ab` starts with the text `/w/a` but isn't below it, so the check has to compare whole
  // components and not a string prefix.
  EXPECT_EQ(ensure_inside_workspace("/w/a", "/w/ab").error(), "Workspace path escapes its boundary");
  EXPECT_EQ(ensure_inside_workspace("/w/a", "/w").error(), "Workspace path escapes its boundary");
  EXPECT_EQ(workspace_relative_path("/w", "/w").value(), "");
  // A backslash in the path comes out as a slash, so `x\y/z` is reported as x/y/z.
  EXPECT_EQ(workspace_relative_path("/w", "/w/x\\y/z").value(), "x/y/z");
  EXPECT_EQ(workspace_relative_path("/w/a", "/w/b").error(), "Target path is outside the workspace");
}

TEST(WorkspacePaths, OpenGivesTheCanonicalRoot) {
  Fixture f;
  EXPECT_EQ(canonical_workspace_root("  " + f.root + "  ").value(), f.root);
  // A root given through a link is replaced by its target, so later paths are measured from the
  // real directory.
  EXPECT_EQ(canonical_workspace_root(f.root + "/link").value(), f.root + "/docs");
  EXPECT_EQ(canonical_workspace_root(f.root + "/docs/a.md").error(), "Workspace root must be an existing directory");
  EXPECT_EQ(canonical_workspace_root("").error(),
            "Failed to resolve the canonical workspace path: No such file or directory (os error 2)");
}

TEST_P(Workspace, ResolveRules) {
  Fixture f;
  // `a/../b` is refused although it would end up inside the root, because any `..` is. The blank
  // in ` /x` doesn't hide an absolute path. With must_exist false several levels may be missing,
  // as in docs/new/deeper.txt, but a link out is still refused for a file that doesn't exist yet,
  // as in out/new.txt.
  const struct {
    const char* relative;
    bool must_exist;
    const char* result;  // path below the root, or the error
  } cases[] = {
      {"..", true, "Workspace path must be a relative path without `..`"},
      {"a/../b", false, "Workspace path must be a relative path without `..`"},
      {"/etc/passwd", true, "Workspace path must be a relative path without `..`"},
      {" /x", false, "Workspace path must be a relative path without `..`"},
      {"", true, ""},
      {".", true, ""},
      {"./docs", true, "docs"},
      {"docs//a.md", true, "docs/a.md"},
      {"link/a.md", true, "docs/a.md"},
      {"out", true, "Workspace path escapes its boundary"},
      {"out/secret", true, "Workspace path escapes its boundary"},
      {"out/new.txt", false, "Workspace path escapes its boundary"},
      {"secret-link", true, "Workspace path escapes its boundary"},
      {"missing", true, "Workspace target does not exist"},
      {"docs/new/deeper.txt", false, "docs/new/deeper.txt"},
  };
  for (const auto& c : cases) {
    Result<WorkspaceTarget> t = resolve_workspace_path(f.root, c.relative, c.must_exist);
    // The same column is compared in both branches, so a case that should fail but succeeds is
    // caught too: its relative path won't equal the error text.
    if (t.ok()) {
      EXPECT_EQ(workspace_relative_path(f.root, t.value().path).value(), c.result) << c.relative;
    } else {
      EXPECT_EQ(t.error(), c.result) << c.relative;
    }
  }
}

TEST_P(Workspace, ListingIsPreOrderWithLinksUnfollowed) {
  Fixture f;
  Result<std::vector<WorkspaceEntry>> list = workspace_list(f.root, "", true);
  ASSERT_TRUE(list.ok()) << list.error();
  std::vector<std::string> seen;
  // Positions count from 1, as they are taken after the push; 0 would mean that the entry was not
  // listed.
  size_t docs_at = 0, a_at = 0;
  for (const WorkspaceEntry& e : list.value()) {
    seen.push_back(e.path + ":" + std::string(e.kind) + ":" + std::to_string(e.bytes));
    if (e.path == "docs") docs_at = seen.size();
    if (e.path == "docs/a.md") a_at = seen.size();
  }
  // The order of siblings in a directory is not fixed, so the contents are compared sorted. The
  // slash sorts before the colon, which puts docs/a.md ahead of docs itself. Links count 0 bytes
  // and are not descended into.
  std::vector<std::string> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"docs/a.md:file:3", "docs:directory:0", "link:symlink:0",
                                              "out:symlink:0", "secret-link:symlink:0"}));
  EXPECT_EQ(a_at, docs_at + 1);  // a directory is followed by its contents

  // A link inside the root may be the starting point, and its entries are then named by their real
  // path, not by the link.
  Result<std::vector<WorkspaceEntry>> docs = workspace_list(f.root, "link", false);
  ASSERT_TRUE(docs.ok());
  ASSERT_EQ(docs.value().size(), 1u);
  EXPECT_EQ(docs.value()[0].path, "docs/a.md");
  EXPECT_EQ(workspace_list(f.root, "out", false).error(), "Workspace path escapes its boundary");
  EXPECT_EQ(workspace_list(f.root, "docs/a.md", false).error(), "Workspace listing target is not a directory");
}

TEST_P(Workspace, ListingLimit) {
  Fixture f;
  const std::string big = f.root + "/big";
  ::mkdir(big.c_str(), 0755);
  // 4096 entries in all: the directory "big" and 4095 files.
  for (int i = 0; i < 4095 - 5; ++i) write_file(big + "/" + std::to_string(i), std::string_view());
  // The fixture brings 5 entries (docs, docs/a.md and three links), `big` is one and it holds 4090
  // files: 4096 in all, which is still allowed. One more makes the whole listing fail instead of
  // being cut short.
  ASSERT_TRUE(workspace_list(f.root, "", true).ok());
  write_file(big + "/one-more", std::string_view());
  EXPECT_EQ(workspace_list(f.root, "", true).error(), "Workspace listing exceeds the 4096-entry limit");
}

TEST_P(Workspace, ReadLimitsAndText) {
  Fixture f;
  write_file(f.root + "/one", std::string_view("x"));
  write_file(f.root + "/two", std::string_view("xy"));
  write_file(f.root + "/latin1", std::string_view("caf\xe9"));
  // A limit of 0 works as 1: a single byte can be read, and two bytes are refused with a message
  // that names the 1-byte limit.
  EXPECT_EQ(workspace_read(f.root, "one", 0).value().content, "x");
  EXPECT_EQ(workspace_read(f.root, "two", 0).error(), "File exceeds the 1-byte read limit");
  // The byte 0xe9 at the end opens a multi-byte UTF-8 sequence that never continues, so the file
  // isn't valid text.
  EXPECT_EQ(workspace_read(f.root, "latin1", 10).error(), "Workspace file is not UTF-8 text");
  EXPECT_EQ(workspace_read(f.root, "docs", 10).error(), "Workspace read target is not a file");
  EXPECT_EQ(workspace_read(f.root, "secret-link", 10).error(), "Workspace path escapes its boundary");
  Result<WorkspaceReadResult> via = workspace_read(f.root, "link/a.md", 10000000);
  ASSERT_TRUE(via.ok());
  EXPECT_EQ(via.value().path, "docs/a.md");
  const std::string_view text = "# a";
  EXPECT_EQ(via.value().sha256, sha256_hex({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).value());
}

// Counts the temporary files that atomic writes leave in a directory, recognised by their name
// prefix. The directory must exist and be readable.
size_t temp_files(const std::string& dir) {
  size_t n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) n += std::string_view(e->d_name).starts_with(".qx-production-");
  ::closedir(d);
  return n;
}

TEST_P(Workspace, AtomicWrites) {
  Fixture f;
  Result<WorkspaceWriteResult> made = workspace_atomic_write(f.root, "docs/new.txt", "hello", std::nullopt);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made.value().path, "docs/new.txt");
  EXPECT_FALSE(made.value().previous_sha256.has_value());
  EXPECT_EQ(made.value().bytes, 5u);
  EXPECT_EQ(workspace_read(f.root, "docs/new.txt", 100).value().sha256, made.value().sha256);
  EXPECT_EQ(temp_files(f.root + "/docs"), 0u);

  // An expected hash in capitals must match the lower-case one, so letter case doesn't matter.
  // This write also goes through the link, and the result still names docs/new.txt.
  std::string upper = made.value().sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Result<WorkspaceWriteResult> again = workspace_atomic_write(f.root, "link/new.txt", "second", upper);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.value().path, "docs/new.txt");
  EXPECT_EQ(again.value().previous_sha256, made.value().sha256);
  EXPECT_EQ(read_file(f.root + "/docs/new.txt"), "second");

  // `upper` is the hash of "hello", which is stale now that the file holds "second". An expected
  // hash for an absent file is a conflict, not a creation. An empty string isn't the same as no
  // expectation and is refused as malformed.
  const struct {
    const char* relative;
    std::optional<std::string> expected;
    const char* error;
  } cases[] = {
      {"docs/new.txt", upper, "Atomic write conflict: current SHA-256 does not match expected_sha256"},
      {"docs/absent.txt", std::string(64, 'a'), "Atomic write conflict: current SHA-256 does not match expected_sha256"},
      {"docs/new.txt", std::string(63, 'a'), "expected_sha256 must be 64 hexadecimal characters"},
      {"docs/new.txt", std::string(), "expected_sha256 must be 64 hexadecimal characters"},
      {"nodir/x.txt", std::nullopt, "Parent directory of the atomic write target does not exist"},
      {"docs", std::nullopt, "Atomic write target cannot be a directory"},
      {"out/x.txt", std::nullopt, "Workspace path escapes its boundary"},
      {"secret-link", std::nullopt, "Workspace path escapes its boundary"},
      {"../x.txt", std::nullopt, "Workspace path must be a relative path without `..`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(workspace_atomic_write(f.root, c.relative, "x", c.expected).error(), c.error) << c.relative;
  // Neither a refused link nor a failed precondition may touch the file outside or leave a
  // temporary file behind.
  EXPECT_EQ(read_file(f.outside + "/secret"), "secret");
  EXPECT_EQ(temp_files(f.root + "/docs"), 0u);
}

TEST_P(Workspace, AReplacedFileKeepsItsPermissions) {
  Fixture f;
  const std::string p = f.root + "/docs/private";
  write_file(p, std::string_view("old"));
  // Two different modes are tried, so a fixed mode on the replacement file can't pass both rounds.
  // The mask 07777 below drops the file type bits from st_mode.
  for (mode_t mode : {0600, 0755}) {
    ::chmod(p.c_str(), mode);
    ASSERT_TRUE(workspace_atomic_write(f.root, "docs/private", "new", std::nullopt).ok());
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// A directory inside the root swapped for a link out, over and over, while
// reads and writes go through it: none may reach the outside.
TEST_P(Workspace, ASwappedLinkNeverLeadsOut) {
  Fixture f;
  // Both directories hold a file called `secret`, with different contents, so a read that follows
  // the link out would succeed and show the wrong text.
  const std::string d = f.root + "/d", real = f.root + "/d-real", link = f.root + "/d-link";
  ::mkdir(real.c_str(), 0755);
  write_file(real + "/secret", std::string_view("inside"));
  ::symlink(f.outside.c_str(), link.c_str());
  ::rename(real.c_str(), d.c_str());
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Remembers which of the two is at `d`, so that each round moves it back to its own name
    // before the other takes its place. Between the two renames `d` doesn't exist at all.
    bool is_real = true;
    while (!stop.load()) {
      // d <-> the other one, by renames (each rename is atomic).
      if (is_real) {
        ::rename(d.c_str(), real.c_str());
        ::rename(link.c_str(), d.c_str());
      } else {
        ::rename(d.c_str(), link.c_str());
        ::rename(real.c_str(), d.c_str());
      }
      is_real = !is_real;
    }
  });
  // Single failures are expected, as `d` may be missing or be the link at that moment, so only
  // successes are counted. Reads compare just the first 6 characters because the writes append the
  // round number, as in inside42.
  int reads = 0, writes = 0;
  for (int i = 0; i < 1500; ++i) {
    Result<WorkspaceReadResult> r = workspace_read(f.root, "d/secret", 100);
    if (r.ok()) {
      ++reads;
      EXPECT_EQ(r.value().content.substr(0, 6), "inside");
    }
    if (workspace_atomic_write(f.root, "d/secret", "inside" + std::to_string(i), std::nullopt).ok()) ++writes;
  }
  stop = true;
  // The thread must be joined before the fixture and the flag go out of scope, so the loop above
  // uses EXPECT checks, which don't return early.
  swapper.join();
  EXPECT_EQ(read_file(f.outside + "/secret"), "secret");
  EXPECT_EQ(temp_files(f.outside), 0u);
  // At least one operation must have got through, or the checks before this would hold without
  // having tested anything.
  EXPECT_GT(reads + writes, 0);
}

// Each TEST_P runs once per opener, and the label makes it clear in the test name which of the two
// failed.
INSTANTIATE_TEST_SUITE_P(Openers, Workspace, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace qx
