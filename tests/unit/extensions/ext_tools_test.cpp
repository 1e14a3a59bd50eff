// The extension project tools below the command line: the templates against
// the descriptor validators, the collector's order and exclusion, the package
// writer read back by the package reader, and the removal of old versions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "extensions/collector.h"
#include "extensions/ext_new.h"
#include "extensions/ext_tools.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Runs the project tools in the order a project meets them: templates as plain strings, then files
// on disk, collection, packing and cleanup. The ExtProject tests work in a temporary directory
// that make_demo fills with a small qx project. collect_extension_project yields both a file list
// and a package; the package is checked with verify_package_loads, and the list goes to
// write_extension_package. The round trip then reads the result twice, through the package reader
// and as a bare zip, so that modes and contents are seen as well.
TEST(ExtTemplates, CamelCase) {
  // Underscores are dropped and the character after them is raised, so `__x__y` becomes `XY`. A
  // digit has no upper case, which leaves `9a` as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"demo", "Demo"}, {"my_ext2", "MyExt2"}, {"a1_b", "A1B"}, {"__x__y", "XY"}, {"", ""}, {"9a", "9a"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(to_camel_case(in), out) << in;
}

TEST(ExtTemplates, KindKeywordsAreExact) {
  EXPECT_EQ(parse_kind_arg("qx").value(), ExtensionKind::Qx);
  EXPECT_EQ(parse_kind_arg("wasm").value(), ExtensionKind::Wasm);
  // Case and spaces count, so `QX` and `qx ` with its trailing space are refused, and the message
  // quotes the argument unchanged.
  for (const char* bad : {"QX", "Wasm", "", "qx "})
    EXPECT_EQ(parse_kind_arg(bad).error(), "Unsupported extension kind `" + std::string(bad) + "`; expected qx or wasm");
}

// Both kinds' descriptors pass the validators the package reader runs.
TEST(ExtTemplates, DescriptorsValidate) {
  for (ExtensionKind kind : {ExtensionKind::Qx, ExtensionKind::Wasm}) {
    auto m = ExtensionManifest::parse(manifest_template("my_ext", kind));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->name, "my_ext");
    EXPECT_EQ(m->description.value_or(""), "my_ext extension");
    EXPECT_EQ(m->kind, kind);
    EXPECT_EQ(m->entry, kind == ExtensionKind::Qx ? "src/lib.qx" : "module.wasm");
    // The bindings template takes no kind, so the same text must pass against the manifests of
    // both.
    auto b = ExtensionBindings::parse(bindings_template("my_ext"), *m);
    ASSERT_TRUE(b.ok()) << b.error();
    ASSERT_EQ(b->functions.size(), 1u);
    // The return type is the camel-case form of the name and must match the declared object, or
    // the parse would refuse it as an unknown type.
    EXPECT_EQ(b->functions[0].returns, "MyExt");
    ASSERT_EQ(b->objects.size(), 1u);
    ASSERT_EQ(b->objects[0].methods.size(), 3u);
    EXPECT_EQ(b->objects[0].methods[2].lifecycle, MethodLifecycle::Dispose);
  }
}

TEST(ExtTemplates, CargoTomlEscapesQuotesOnly) {
  // The path holds quotes, which must come out as \" because a bare quote would end the TOML
  // string early.
  const std::string toml = cargo_toml_template("demo", "/sdk/\"x\"");
  EXPECT_NE(toml.find("qx-extension-sdk = { path = \"/sdk/\\\"x\\\"\" }\n"), std::string::npos) << toml;
}

class ExtProject : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string root() const { return dir.path(); }
  // Goes through write_new_file, so missing parent directories are created and an existing file is
  // an error; tests that replace a file use test::write_file. A failed ASSERT leaves only this
  // helper, not the calling test.
  void put(const std::string& rel, std::string_view text) {
    ASSERT_TRUE(write_new_file(dir.file(rel), text).ok()) << rel;
  }
  void make_demo() {
    put("manifest.json", manifest_template("demo", ExtensionKind::Qx));
    put("bindings.json", bindings_template("demo"));
    // PackageRoundTrip loads this source, so its function, class and methods must keep fitting the
    // entries that bindings_template("demo") declares.
    put("src/lib.qx",
        "class Demo {\n    value_num: 0\n    new(value) {\n        this.value_num = value\n        return this\n    }\n"
        "    pub add(value) {\n        return this\n    }\n    pub value() {\n        return this.value_num\n    }\n"
        "    pub close() {\n        return true\n    }\n}\nfn demo(value) {\n    return Demo::new(value)\n}\n");
  }
};

TEST_F(ExtProject, WriteNewFileNeverOverwrites) {
  put("a/b/c.txt", "one");
  EXPECT_EQ(test::read_file(dir.file("a/b/c.txt")), "one");
  const std::string again = dir.file("a/b/c.txt");
  EXPECT_EQ(write_new_file(again, "two").error(), "File `" + again + "` already exists; refusing to overwrite it");
  // A dangling link is not written through.
  const std::string link = dir.file("link");
  ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), link.c_str()), 0);
  EXPECT_FALSE(write_new_file(link, "x").ok());
  // The refusal alone would not show that nothing was created, so the target of the link must
  // still be missing.
  EXPECT_NE(::access(dir.file("elsewhere").c_str(), F_OK), 0);
}

TEST_F(ExtProject, CollectedInByteOrderWithoutTheOutput) {
  make_demo();
  put("README.md", "r");
  put("a.txt", "a");
  put("a/b", "b");
  put("dist/x.qxs", "an earlier build");
  // The output is spelled with a `..` step, while the file on disk is plain dist/x.qxs; the
  // earlier build must stay out of the list all the same.
  auto c = collect_extension_project(root(), dir.file("dist/../dist/x.qxs"));
  ASSERT_TRUE(c.ok()) << c.error();
  std::vector<std::string> names;
  for (const ProjectFile& f : c->files) names.push_back(f.relative_path);
  // Whole relative paths are compared by byte: `R` sorts before `a`, and `a.txt` before `a/b`
  // because `.` (0x2E) is below `/` (0x2F). Sorting directory by directory would put `a/b` first.
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "a.txt", "a/b", "bindings.json", "manifest.json",
                                             "src/lib.qx"}));
  ASSERT_EQ(c->package.files.size(), names.size());
  // The package lists its files in the same order, so entry 0 is README.md with its single byte.
  EXPECT_EQ(c->package.files[0].size, 1u);
  EXPECT_EQ(c->package.entry_source.value_or(""), test::read_file(dir.file("src/lib.qx")));
}

TEST_F(ExtProject, EntryAndBindingsChecks) {
  make_demo();
  const std::string m = test::read_file(dir.file("manifest.json"));
  // Starts from the original manifest text on each call. If it edited the previous result, find
  // would miss `src/lib.qx` and replace would throw.
  auto with_entry = [&](const std::string& entry) {
    std::string text = m;
    const std::string from = "\"src/lib.qx\"";
    text.replace(text.find(from), from.size(), "\"" + entry + "\"");
    test::write_file(dir.file("manifest.json"), text);
    auto c = collect_extension_project(root(), std::nullopt);
    return c.ok() ? std::string("ok") : c.error();
  };
  EXPECT_EQ(with_entry("bindings.json"), "manifest.entry and manifest.bindings cannot refer to the same file");
  EXPECT_EQ(with_entry("src/none.qx"), "Failed to read metadata for `src/none.qx`: No such file or directory (os error 2)");
  // The file exists on disk, yet the entry counts as missing because the collector skips this
  // directory. That is why the message differs from the one for a file that is not there at all.
  put("node_modules/lib.qx", "fn demo(value) { return value }\n");
  EXPECT_EQ(with_entry("node_modules/lib.qx"), "Extension project is missing `node_modules/lib.qx`");
  // The original entry passes with node_modules still in place, so the refusals above came from
  // the entry value.
  EXPECT_EQ(with_entry("src/lib.qx"), "ok");
}

// What the writer packs is what the reader reads: names, sizes, contents, and
// the fixed mode even for an executable file.
TEST_F(ExtProject, PackageRoundTrip) {
  make_demo();
  put("docs/deep/notes.md", std::string(20000, 'n'));
  // Gives the source an executable bit, so the mode check below can tell a fixed mode from a
  // copied one.
  ASSERT_EQ(::chmod(dir.file("src/lib.qx").c_str(), 0755), 0);
  auto c = collect_extension_project(root(), std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(verify_package_loads(c->package, root()).ok());
  // The package is created after collection, so it cannot appear in its own file list.
  const std::string out = dir.file("out.qxs");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  auto w = write_extension_package(fd, c->files);
  ::close(fd);
  ASSERT_TRUE(w.ok()) << w.error();
  auto back = read_extension_package(out);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->files.size(), c->files.size());
  for (size_t i = 0; i < c->files.size(); ++i) {
    EXPECT_EQ(back->files[i].name, c->files[i].relative_path);
    EXPECT_EQ(back->files[i].size, c->files[i].size);
  }
  EXPECT_EQ(back->entry_source, c->package.entry_source);
  EXPECT_EQ(back->manifest.name, "demo");
  auto zip = ZipArchive::from_bytes([&] {
    const std::string bytes = test::read_file(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }());
  ASSERT_TRUE(zip.ok());
  for (size_t i = 0; i < zip->size(); ++i) {
    EXPECT_FALSE(zip->entry(i).is_dir());
    // 0100644 is the regular-file type bits 0100000 plus rw-r--r--.
    EXPECT_EQ(zip->entry(i).unix_mode().value_or(0), 0100644u) << zip->entry(i).name;
    std::vector<uint8_t> data;
    ASSERT_TRUE(zip->read(i, 1 << 20, data).ok());
    // Archive entry i is compared with collected file i, so the writer has to keep the collector's
    // order.
    EXPECT_EQ(std::string(data.begin(), data.end()), test::read_file(c->files[i].path));
  }
}

TEST_F(ExtProject, RemoveOldVersions) {
  // The call below gets a name but no version, so files named `demo-` plus a version go whatever
  // that version is, 1.0.0 included, with the suffix matched in either case. `demo.qxs` lacks the
  // hyphen, and the install temporary starts with a dot, so both stay.
  for (const char* f : {"demo-0.9.0.qxs", "demo-0.9.0.QXS", "demo-1.0.0.qxs", "notes.txt", "demo-1.0.qxs.bak",
                        ".demo-1.0.0.qxs-install-1-2", "other-1.0.0.qxs", "demo.qxs"})
    put(f, "x");
  // A link and a directory whose names would match are left alone; only regular files are removed.
  ASSERT_EQ(::symlink(dir.file("notes.txt").c_str(), dir.file("demo-0.8.0.qxs").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("demo-0.7.0.qxs").c_str(), 0755), 0);
  ASSERT_TRUE(remove_old_extension_versions(root(), "demo").ok());
  std::vector<std::string> left;
  for (const char* f : {"demo-0.9.0.qxs", "demo-0.9.0.QXS", "demo-1.0.0.qxs", "notes.txt", "demo-1.0.qxs.bak",
                        ".demo-1.0.0.qxs-install-1-2", "other-1.0.0.qxs", "demo.qxs", "demo-0.8.0.qxs",
                        "demo-0.7.0.qxs"}) {
    struct stat st;
    // lstat looks at the link itself, so the answer does not depend on whether its target still
    // exists.
    if (::lstat(dir.file(f).c_str(), &st) == 0) left.push_back(f);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "demo-1.0.qxs.bak", ".demo-1.0.0.qxs-install-1-2",
                                            "other-1.0.0.qxs", "demo.qxs", "demo-0.8.0.qxs", "demo-0.7.0.qxs"}));
  // A directory that does not exist has nothing to remove and counts as success.
  EXPECT_TRUE(remove_old_extension_versions(dir.file("none"), "demo").ok());
}

TEST(ExtPaths, AbsoluteFromCwdIsLexical) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // Works on the text alone: `.` is dropped and `..` cancels `b`, giving /a/c without any of these
  // directories having to exist.
  EXPECT_EQ(absolute_from_cwd("/a/./b/../c").value(), "/a/c");
  EXPECT_EQ(absolute_from_cwd("x/y/..").value(), std::string(cwd) + "/x");
  EXPECT_EQ(installed_package_path("/p", "demo", "1.0.0"), "/p/extensions/demo/demo-1.0.0.qxs");
  EXPECT_EQ(check_in_package_path("src/lib.qx").value(), "src/lib.qx");
  EXPECT_EQ(check_in_package_path("../x").error(), "In-package path `../x` is not a safe relative path");
}

}  // namespace
}  // namespace qx
