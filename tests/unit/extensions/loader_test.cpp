// Finding and loading a project's packages: the walk of extensions/, the
// order of module indexes, and a load that fails whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_fixture.h"
#include "extensions/manager.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// A kind qx package whose one function is `entry`.
std::vector<uint8_t> package_bytes(const std::string& name, const std::string& entry, std::string source = "") {
  // The function gets call ID 1, the key under which OrderOfPackages later looks it up in a
  // runner.
  const std::string bindings = R"({"api_version": 1, "functions": [{"name": ")" + entry +
                               R"(", "id": 1, "params": [{"name": "v", "type": "int"}], "returns": "int"}]})";
  // An empty source stands for a default that defines the declared entry, so a package with an
  // empty source file cannot be made this way.
  if (source.empty()) source = "fn " + entry + "(v) { return v }\n";
  // The name carries its own quotes because manifest_text splices values in as raw JSON.
  return test::make_zip({test::fixture_file("manifest.json", test::manifest_text({{"name", '"' + name + '"'}})),
                         test::fixture_file("bindings.json", bindings), test::fixture_file("src/lib.qx", source)});
}

// Does not create extensions/ itself, since the first test needs it to be absent; put creates it
// on demand.
class Loader : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string ext() const { return dir.path() + "/extensions"; }
  void put(const std::string& rel, const std::string& entry) {
    const std::string path = ext() + "/" + rel;
    // Makes a directory for each prefix that ends before a slash, starting past the root slash.
    // The file name has no slash after it and is left for write_file. For directories that already
    // exist, mkdir merely fails.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      ::mkdir(path.substr(0, slash).c_str(), 0755);
    // The entry doubles as the extension name. An existing package at the same path is replaced,
    // which the failure test relies on.
    test::write_file(path, package_bytes(entry, entry));
  }
};

TEST_F(Loader, NoExtensionsDirectoryGivesNoManager) {
  auto m = load_extensions(dir.path());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(*m, nullptr);
  ::mkdir(ext().c_str(), 0755);
  test::write_file(ext() + "/readme.md", std::string("x"));
  put("real/pkg.qxs", "real_one");
  ASSERT_EQ(::symlink((ext() + "/real/pkg.qxs").c_str(), (ext() + "/link.qxs").c_str()), 0);
  // With its target gone the link dangles. Together with a readme and an empty subdirectory it
  // must count as no packages, not as an error.
  ASSERT_EQ(::unlink((ext() + "/real/pkg.qxs").c_str()), 0);
  auto none = load_extensions(dir.path());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, nullptr);
}

TEST_F(Loader, OrderOfPackages) {
  // Listed out of order on purpose, with each entry named after its path, so a module index can be
  // traced back to its file.
  const std::pair<const char*, const char*> packages[] = {
      {"b.qxs", "e_b"},          {"a_b.qxs", "e_a_b"},       {"a/x.qxs", "e_a_x"}, {"a.qxs", "e_a"},
      {"A.QXS", "e_upper_a"},    {"deep/d/x.qxs", "e_deep"}, {".a-1.0.0.tmp.qxs", "e_hidden"}};
  for (const auto& [rel, entry] : packages) put(rel, entry);
  ASSERT_EQ(::symlink((ext() + "/b.qxs").c_str(), (ext() + "/c.qxs").c_str()), 0);
  test::write_file(ext() + "/readme.md", std::string("x"));
  auto paths = find_extension_packages(dir.path());
  ASSERT_TRUE(paths.ok()) << paths.error();
  // The order is by byte over the whole path: `A` comes before `a`, then `.` (0x2E), `/` (0x2F)
  // and `_` (0x5F) order the three names that begin with `a`. The link, the hidden file and the
  // package two directories down are not picked up.
  const std::vector<std::string> want = {ext() + "/A.QXS", ext() + "/a.qxs", ext() + "/a/x.qxs", ext() + "/a_b.qxs",
                                         ext() + "/b.qxs"};
  EXPECT_EQ(*paths, want);

  auto m = load_extensions(dir.path());
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_NE(*m, nullptr);
  const ExtensionManager& mgr = **m;
  ASSERT_EQ(mgr.registry.modules.size(), 5u);
  // A module's index is its position in the sorted paths, so a/x.qxs is module 2 and its entry
  // points back to 2.
  EXPECT_EQ(mgr.registry.modules[2].path, ext() + "/a/x.qxs");
  EXPECT_EQ(mgr.registry.entries.at("e_a_x").module, 2u);
  EXPECT_FALSE(mgr.registry.entries.count("e_deep") || mgr.registry.entries.count("e_hidden"));
  EXPECT_EQ(mgr.qx_runners.size(), 5u);
  // b.qxs sorts last of the five, which makes it runner 4.
  EXPECT_EQ(mgr.qx_runners.at(4).functions.at(1), "e_b");
}

TEST_F(Loader, FailuresNameThePackage) {
  test::write_file(dir.path() + "/extensions", std::string("a file"));
  EXPECT_EQ(load_extensions(dir.path()).error(), "extension path `" + ext() + "` is not a directory");
  ::unlink(ext().c_str());

  put("a.qxs", "hello");
  // a.qxs is a good package here, yet the load as a whole fails and names b.qxs.
  test::write_file(ext() + "/b.qxs", std::string("not a zip"));
  const std::string corrupt = load_extensions(dir.path()).error();
  EXPECT_EQ(corrupt.rfind("Failed to load extension package `" + ext() + "/b.qxs`: Failed to read .qxs zip: ", 0), 0u)
      << corrupt;

  // Both packages now declare `hello`, so the second one to load is refused.
  put("b.qxs", "hello");
  EXPECT_EQ(load_extensions(dir.path()).error(), "Extension entry `hello` has already been registered by another extension");

  // The entry is called `other` to avoid the clash with a.qxs, so the load gets as far as the
  // top-level `let`.
  test::write_file(ext() + "/b.qxs", package_bytes("b", "other", "let x = 1\nfn other(v) { return v }\n"));
  EXPECT_EQ(load_extensions(dir.path()).error(),
            "Failed to load the pure QX runner for extension package `" + ext() +
                "/b.qxs`: extension `b` pure QX entry forbids top-level `let`; only fn, class, or uppercase constant "
                "literals may be declared");
}

TEST(ExtensionLookups, MethodsModulesArity) {
  ExtensionManager m;
  m.registry.modules.push_back({"geo", "1.0.0", "geo.qxs", 0, ExtensionKind::Qx});
  // Object types are keyed by module index and type ID, here 0 and 3. Two methods share a name and
  // differ in call ID, 8 and 9, so the lookup has to choose between them.
  m.registry.object_types[{0, 3}] = {"Counter", {{"value", {}, "int", 0, 3, 8}, {"value", {}, "bool", 0, 3, 9}}, 0, 3};
  auto found = find_extension_method(m, 0, 3, "value");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->call_id, 8u);  // the first in declared order
  EXPECT_FALSE(find_extension_method(m, 0, 3, "close").has_value());
  // The same type ID under another module is a different type, so nothing is found.
  EXPECT_FALSE(find_extension_method(m, 1, 3, "value").has_value());
  EXPECT_EQ(*extension_module_at(m.registry.modules, 0), ExtensionKind::Qx);
  EXPECT_EQ(extension_module_at(m.registry.modules, 1).error(), "extension module 1 is not registered");
  EXPECT_FALSE(extension_call_arity_error("add", 2, 2).has_value());
  // The required count comes before the received one.
  EXPECT_EQ(extension_call_arity_error("add", 2, 3), "extension call `add` requires 2 arguments, received 3");
}

}  // namespace
}  // namespace qx
