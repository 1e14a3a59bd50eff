// Path-role arguments on the host side: what reaches the guest for paths
// inside the project root, and the refusals for everything else (escapes
// through "..", absolute paths and links, wrong kinds, unsafe names).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_fixture.h"
#include "extensions/wasm_runner.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Each test gets a fresh project tree in a temporary directory and checks what
// wasm_prepare_path_args makes of one argument under a given role. runner loads the mirror guest
// with the permissions a test asks for, and prepared folds both outcomes, the guest's text or the
// refusal, into one string, so a table row needs a single comparison. No guest function is called
// here; the work under test ends before that. secret.txt lies beside the root and exists, so an
// escape that reaches it is refused for where it is and not because it is missing.
class PathRoles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() + "/project";
    ::mkdir(root.c_str(), 0755);
    ::mkdir((root + "/data").c_str(), 0755);
    ::mkdir((root + "/out").c_str(), 0755);
    test::write_file(root + "/data/in.txt", std::string("in"));
    // A backslash is an ordinary character in a POSIX file name, so this file exists and resolves.
    // Its refusal therefore comes from the later conversion to a WASI path, not from a failed
    // lookup.
    test::write_file(root + "/data/a\\b", std::string("odd"));
    test::write_file(dir.path() + "/secret.txt", std::string("secret"));
    // The link is inside the root but its absolute target is not, so a check of the path's text
    // alone would let it through.
    ASSERT_EQ(::symlink((dir.path() + "/secret.txt").c_str(), (root + "/data/out_link").c_str()), 0);
    // Has to follow the mkdir of the root: realpath fails on a missing path, and realpath_of would
    // then hand back the text unresolved.
    real_root = realpath_of(root);
  }
  static std::string realpath_of(const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? buf : p;
  }
  // The permissions are raw JSON text, such as `[]`, placed in the manifest as they stand.
  std::shared_ptr<const WasmRunner> runner(const char* permissions) {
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
    return *r;
  }
  // The guest's text for one argument, or the refusal.
  std::string prepared(const WasmRunner& r, ParamRole role, Value arg) {
    // The path comes second, behind a plain integer, so refusals that give a position say
    // `parameter 2`: they count from 1, while the prepared value is read at index 1.
    const std::vector<BindingParam> params = {{"n", BindingType::Int, ParamRole::Value}, {"p", BindingType::Any, role}};
    const std::vector<Value> args = {Value::integer(1), std::move(arg)};
    // The last argument stands for the calling script's directory. A path without `@` starts
    // there, which turns `in.txt` into `data/in.txt` for the guest.
    auto out = wasm_prepare_path_args(r, "f", params, args, root + "/data");
    if (!out.ok()) return out.error();
    EXPECT_EQ((*out)[0].as_int(), 1);  // a value-role argument passes unchanged
    return std::string((*out)[1].as_string());
  }

  test::TempDir dir;
  // Both spellings are needed, as they differ when the temporary directory is itself reached
  // through a link: some refusals print the path as joined, others the resolved one.
  std::string root, real_root;
};

TEST_F(PathRoles, PathsInsideTheRootReachTheGuestRelativeToIt) {
  auto r = runner(R"(["fs_read", "fs_write"])");
  // A write target need not exist: new.txt and out/x.txt are absent and only their parent
  // directories are there. The last row shows that an existing file is accepted as well.
  const struct {
    ParamRole role;
    std::string arg, guest;
  } rows[] = {
      {ParamRole::PathRead, "@/data/in.txt", "data/in.txt"},
      {ParamRole::PathRead, "in.txt", "data/in.txt"},  // relative to the calling script's directory
      {ParamRole::PathDir, "@", "."},
      {ParamRole::PathDir, "@/data/../out", "out"},
      {ParamRole::PathWrite, "@/new.txt", "new.txt"},
      {ParamRole::PathWrite, "@/out/x.txt", "out/x.txt"},
      {ParamRole::PathWrite, "@/data/in.txt", "data/in.txt"},
  };
  for (const auto& row : rows) EXPECT_EQ(prepared(*r, row.role, Value::string(row.arg)), row.guest) << row.arg;
}

TEST_F(PathRoles, Refusals) {
  // Only fs_read is declared, yet the path_write rows expect refusals about the path itself, so
  // those messages do not depend on fs_write.
  auto r = runner(R"(["fs_read"])");
  // Refusals about the value, its kind or an output name give the parameter alone; failures to
  // resolve and escapes from the root also give its position.
  const std::string p = "WASM extension `m` call `f` parameter `p` ";
  const std::string at = "WASM extension `m` call `f` parameter 2 (`p`) ";
  const struct {
    ParamRole role;
    Value arg;
    // The path printed depends on the check that refused. An escape shows resolved paths, so
    // out_link is reported as secret.txt, while a wrong kind shows the text under root.
    // `@/../missing.txt` is outside too, but it cannot be resolved, and that error comes first.
    std::string message;
  } rows[] = {
      {ParamRole::PathRead, Value::integer(3), p + "must be a string for the path_read role, but got Int"},
      {ParamRole::PathRead, Value::string(""), p + "cannot be an empty path"},
      {ParamRole::PathRead, Value::string("@/../secret.txt"),
       at + "path `" + realpath_of(dir.path()) + "/secret.txt` escapes project root `" + real_root + "`"},
      {ParamRole::PathRead, Value::string(dir.path() + "/secret.txt"),
       at + "path `" + realpath_of(dir.path()) + "/secret.txt` escapes project root `" + real_root + "`"},
      {ParamRole::PathRead, Value::string("@/data/out_link"),
       at + "path `" + realpath_of(dir.path()) + "/secret.txt` escapes project root `" + real_root + "`"},
      {ParamRole::PathRead, Value::string("@/../missing.txt"),
       at + "failed to resolve the read file path `" + dir.path() + "/missing.txt`: No such file or directory (os error 2)"},
      {ParamRole::PathRead, Value::string("@/data"), p + "must point to a file for the path_read role: " + root + "/data"},
      {ParamRole::PathDir, Value::string("@/data/in.txt"),
       p + "must point to a directory for the path_dir role: " + root + "/data/in.txt"},
      {ParamRole::PathWrite, Value::string("@/data"),
       p + "cannot point to a directory for the path_write role: " + root + "/data"},
      {ParamRole::PathWrite, Value::string("@/nope/x.txt"),
       at + "failed to resolve the output parent directory path `" + root +
           "/nope`: No such file or directory (os error 2)"},
      {ParamRole::PathWrite, Value::string("@/data/a:b"),
       p + "has an invalid output filename: Path component `a:b` is unsafe"},
      {ParamRole::PathRead, Value::string("@/data/a\\b"),
       "WASM extension `m` call `f` failed to convert parameter 2 (`p`) to a WASI path: Path component `a\\b` is "
       "unsafe"},
  };
  for (const auto& row : rows) EXPECT_EQ(prepared(*r, row.role, row.arg), row.message);
}

TEST_F(PathRoles, NeedAFileSystemPermissionButPlainArgumentsDoNot) {
  // The file exists inside the root and the same argument is accepted above, which leaves the
  // empty permission list as the cause of the refusal.
  auto r = runner("[]");
  EXPECT_EQ(prepared(*r, ParamRole::PathRead, Value::string("@/data/in.txt")),
            "WASM extension `m` call `f` parameter `p` uses the path_read role, but the extension declares no "
            "filesystem permission");
  const std::vector<BindingParam> plain = {{"v", BindingType::Any, ParamRole::Value}};
  // This text would leave the root under a path role. With the value role it is plain data, so it
  // needs no permission and must arrive unchanged, `@` included.
  const std::vector<Value> args = {Value::string("@/../../etc/passwd")};
  auto out = wasm_prepare_path_args(*r, "f", plain, args, root);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ((*out)[0].as_string(), "@/../../etc/passwd");
}

}  // namespace
}  // namespace qx
