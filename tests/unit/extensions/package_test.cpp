// The .qxs reader: one raw fixture per step, written by the test ZIP writer
// (any names, flags, methods and declared sizes), and the suffix test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptor_fixture.h"
#include "extensions/package.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::FixtureEntry;
using test::fixture_dir;
using test::fixture_file;

// The order is part of the contract: tests index these entries by position, 0 for the manifest, 1
// for the bindings and 2 for the entry source. With the default arguments the package is valid, so
// a caller that passes one altered text gets a package with that single difference.
std::vector<FixtureEntry> demo_entries(std::string manifest = test::manifest_text(),
                                       std::string bindings = test::demo_bindings_text()) {
  return {fixture_file("manifest.json", std::move(manifest)), fixture_file("bindings.json", std::move(bindings)),
          fixture_file("src/lib.qx", "fn demo(value) { return value }\n")};
}

// Only the declared size changes, the data stay as they are. A one-byte entry can thus claim 32
// MiB, which tests the checks on declared sizes without writing a large archive.
FixtureEntry declared(FixtureEntry e, uint64_t size) {
  e.declared_size = size;
  return e;
}

class PackageReader : public ::testing::Test {
 protected:
  test::TempDir dir;

  // Calls that leave the name out all write to the same path, so a package under the default name
  // must be read before the next one is written.
  std::string write(const std::vector<FixtureEntry>& entries, std::string name = "demo.qxs") {
    const std::string path = dir.file(name);
    test::write_file(path, test::make_zip(entries));
    return path;
  }
  // Folds a result into one string, "ok" for success, so that a single comparison covers both
  // outcomes and shows the message when they differ.
  static std::string failure(const std::string& path) {
    auto r = read_extension_package(path);
    return r.ok() ? std::string("ok") : r.error();
  }
};

TEST_F(PackageReader, TemplatePackage) {
  auto entries = demo_entries();
  // The directory goes in before the source, so src/lib.qx is fourth in the archive but still
  // third in the file list, at index 2.
  entries.insert(entries.begin() + 2, fixture_dir("src/"));
  entries.push_back(fixture_file("README.md", "hello"));
  // The upper-case suffix shows that the reader itself, and not only the suffix function, ignores
  // case.
  const std::string path = write(entries, "demo.QXS");
  auto pkg = read_extension_package(path);
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  EXPECT_EQ(pkg->path, path);
  EXPECT_EQ(pkg->manifest.name, "demo");
  EXPECT_EQ(pkg->bindings.functions[0].name, "demo");
  ASSERT_EQ(pkg->files.size(), 4u);  // the directory entry is not listed
  EXPECT_EQ(pkg->files[2].name, "src/lib.qx");
  EXPECT_EQ(pkg->files[3].name, "README.md");
  EXPECT_EQ(pkg->files[3].size, 5u);
  EXPECT_EQ(pkg->entry_source, "fn demo(value) { return value }\n");
  EXPECT_FALSE(pkg->module_bytes.has_value());

  // A link to a package is read through.
  ASSERT_EQ(::symlink(path.c_str(), dir.file("link.qxs").c_str()), 0);
  EXPECT_EQ(failure(dir.file("link.qxs")), "ok");
}

TEST_F(PackageReader, WasmModuleBytesAreTakenAsTheyAre) {
  auto entries = demo_entries(
      test::manifest_text({{"kind", R"("wasm")"}, {"abi", R"("qxs-wasi-1")"}, {"entry", R"("module.wasm")"}}));
  // The length must be given: the literal starts with a NUL byte, and without it the string would
  // be empty. The last two bytes are not valid UTF-8, so a text check applied to the module by
  // mistake would fail here.
  entries[2] = fixture_file("module.wasm", std::string("\0asm\xff\xfe", 6));
  auto pkg = read_extension_package(write(entries));
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  EXPECT_FALSE(pkg->entry_source.has_value());
  ASSERT_TRUE(pkg->module_bytes.has_value());
  EXPECT_EQ(std::string(pkg->module_bytes->begin(), pkg->module_bytes->end()), std::string("\0asm\xff\xfe", 6));
}

TEST_F(PackageReader, FileChecks) {
  // The contents are valid, so the suffix alone can be the reason for the refusal.
  EXPECT_EQ(failure(write(demo_entries(), "demo.zip")),
            "Extension package `" + dir.file("demo.zip") + "` must use the .qxs suffix");
  EXPECT_EQ(failure(dir.file("missing.qxs")),
            "Failed to read extension package metadata: No such file or directory (os error 2)");
  ASSERT_EQ(::mkdir(dir.file("d.qxs").c_str(), 0755), 0);
  EXPECT_EQ(failure(dir.file("d.qxs")), "Extension package `" + dir.file("d.qxs") + "` is not a regular file");

  // Sparse files at the size limit and one byte past it.
  for (const uint64_t size : {PACKAGE_MAX_FILE_BYTES, PACKAGE_MAX_FILE_BYTES + 1}) {
    // Each size gets a file name of its own, so the second pass does not reopen the first file.
    const std::string path = dir.file("big" + std::to_string(size) + ".qxs");
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Growing an empty file this way writes no data, and the gap reads as zeros. At 67108864 bytes
    // the file passes the size check and fails only as an archive; at 67108865 the size check must
    // answer first.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    const std::string got = failure(path);
    if (size == PACKAGE_MAX_FILE_BYTES)
      EXPECT_EQ(got.rfind("Failed to read .qxs zip: ", 0), 0u) << got;
    else
      EXPECT_EQ(got, "Extension package `" + path + "` exceeds 67108864 bytes");
  }

  // Root may open a file whatever its mode bits say, so the refusal can be provoked only under
  // another user.
  if (::geteuid() != 0) {
    const std::string path = write(demo_entries(), "locked.qxs");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(failure(path), "Failed to open extension package: Permission denied (os error 13)");
  }

  // Only the prefix is compared, because the rest of the message is the archive reader's own
  // wording.
  test::write_file(dir.file("junk.qxs"), std::string("not a zip archive at all"));
  EXPECT_EQ(failure(dir.file("junk.qxs")).rfind("Failed to read .qxs zip: ", 0), 0u);
}

TEST_F(PackageReader, EntryChecks) {
  struct Row {
    std::string what;
    std::vector<FixtureEntry> entries;
    std::string message;  // exact, or a prefix when it ends in ": "
  };
  // Appends to the valid package by default. The default is built anew at each call, so rows do
  // not affect each other; a row that needs a broken manifest passes a base of its own and adds
  // nothing.
  auto with = [](std::vector<FixtureEntry> add, std::vector<FixtureEntry> base = demo_entries()) {
    base.insert(base.end(), add.begin(), add.end());
    return base;
  };
  std::vector<FixtureEntry> many_dirs;
  // 254 directories and the three files of the base make 257 entries, one past the limit of 256.
  // Directories count here although the file list leaves them out.
  for (int i = 0; i < 254; ++i) {
    std::string name = "d";
    name += std::to_string(i);
    name += '/';
    many_dirs.push_back(fixture_dir(name));
  }
  FixtureEntry encrypted = fixture_file("secret.txt", "x");
  // Bit 0 of the ZIP flags marks an entry as encrypted. The data stay plain, so the refusal comes
  // from the flag.
  encrypted.flags = 1;
  FixtureEntry bzip2 = fixture_file("odd.bin", "BZh9");
  bzip2.method = 12;
  std::vector<FixtureEntry> five_large;
  // Each entry sits exactly at the limit for one entry, so only the total can be refused: four
  // make 134217728 bytes, which is the bound itself, and the fifth brings the sum to 167772160.
  for (int i = 0; i < 5; ++i) five_large.push_back(declared(fixture_file("big" + std::to_string(i), "x"), 33554432));
  // Puts another entry in place of the source at index 2 and keeps the manifest and bindings
  // valid, so reading gets as far as the entry source.
  auto kind_qx_with_entry = [](FixtureEntry entry) {
    auto e = demo_entries();
    e[2] = std::move(entry);
    return e;
  };
  // Sizes are one past their limit, for example 1048577 against 1048576. The manifest that
  // declares 2 bytes but holds 1048577 passes the declared check and must be caught while reading.
  // UTF-8 positions count bytes from zero: in the bad manifest the brace and the quote come before
  // index 2, and in the bad source `fn a() {}` fills 0 to 8, leaving a lone lead byte at 9.
  const Row rows[] = {
      {"257 entries, most of them directories", with(many_dirs), "Package entry count exceeds 256"},
      {"an encrypted entry", with({encrypted}), "Failed to read zip entry: "},
      {"an unsupported method", with({bzip2}), "Failed to read zip entry: "},
      {"a directory ../", with({fixture_dir("../")}), "Extension package entry `../` is not a safe relative path"},
      {"a directory of slashes", with({fixture_dir("///")}), "Extension package contains an empty path entry"},
      {"an empty file name", with({fixture_file("", "x")}), "Extension package contains an empty path entry"},
      {"../evil.qx", with({fixture_file("../evil.qx", "x")}),
       "Extension package entry `../evil.qx` is not a safe relative path"},
      {"/abs.qx", with({fixture_file("/abs.qx", "x")}), "Extension package entry `/abs.qx` is not a safe relative path"},
      {"a/./b.qx", with({fixture_file("a/./b.qx", "x")}), "Extension package entry `a/./b.qx` is not a safe relative path"},
      {"c:x.qx", with({fixture_file("c:x.qx", "x")}), "Extension package entry `c:x.qx` is not a safe relative path"},
      {"a duplicate name", with({fixture_file("src/lib.qx", "again")}),
       "Extension package contains a duplicate entry `src/lib.qx`"},
      {"one entry declared too large", with({declared(fixture_file("big.bin", "x"), 33554433)}),
       "Package entry `big.bin` exceeds 33554432 bytes after decompression"},
      {"five entries of 32 MiB", with(five_large), "Package total uncompressed size exceeds 134217728 bytes"},
      {"no manifest", {fixture_file("bindings.json", "{}"), fixture_file("x/manifest.json", "{}")},
       "Extension package is missing manifest.json"},
      {"manifest declared too large", with({}, {declared(fixture_file("manifest.json", "{}"), 1048577)}),
       "`manifest.json` exceeds 1048576 bytes"},
      {"manifest longer than declared", with({}, {declared(fixture_file("manifest.json", std::string(1048577, ' ')), 2)}),
       "`manifest.json` exceeds 1048576 bytes after reading"},
      {"manifest not UTF-8", with({}, {fixture_file("manifest.json", "{\"\xff\"}")}),
       "`manifest.json` is not UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2"},
      {"manifest refused", demo_entries(test::manifest_text({{"format", R"("QXS")"}})),
       "manifest.format must be `qxs`, got `QXS`"},
      {"entry equals bindings", demo_entries(test::manifest_text({{"entry", R"("bindings.json")"}})),
       "manifest.entry cannot point to the same file as manifest.bindings"},
      {"entry missing", demo_entries(test::manifest_text({{"entry", R"("src/main.qx")"}})),
       "Extension package is missing manifest.entry target `src/main.qx`"},
      {"bindings missing", demo_entries(test::manifest_text({{"bindings", R"("b.json")"}})),
       "Extension package is missing manifest.bindings target `b.json`"},
      {"bindings refused", demo_entries(test::manifest_text(), R"({"api_version": 1, "functions": [
         {"name": "a", "id": 2, "returns": "int"}, {"name": "b", "id": 2, "returns": "int"}]})"),
       "bindings contains a duplicate call ID `2`"},
      {"bindings declared too large",
       [] {
         auto e = demo_entries();
         e[1] = declared(std::move(e[1]), 1048577);
         return e;
       }(),
       "`bindings.json` exceeds 1048576 bytes"},
      {"entry source not UTF-8", kind_qx_with_entry(fixture_file("src/lib.qx", "fn a() {}\xc3")),
       "`src/lib.qx` is not UTF-8 text: incomplete utf-8 byte sequence from index 9"},
      {"entry source too large", kind_qx_with_entry(declared(fixture_file("src/lib.qx", "x"), 4194305)),
       "`src/lib.qx` exceeds 4194304 bytes"},
      {"entry data unlike its CRC", kind_qx_with_entry([] {
         // The data are readable and the name is right; the checksum alone is wrong, so the error
         // appears only once the contents are read.
         auto e = fixture_file("src/lib.qx", "fn demo() {}");
         e.crc = 1;
         return e;
       }()),
       "Failed to read `src/lib.qx` contents: "},
  };
  for (const Row& row : rows) {
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE(row.what);
    const std::string got = failure(write(row.entries));
    // The length test comes first because the subtraction is unsigned: for a message shorter than
    // two characters it would wrap, and substr would throw.
    if (row.message.size() > 2 && row.message.substr(row.message.size() - 2) == ": ")
      EXPECT_EQ(got.rfind(row.message, 0), 0u) << got;
    else
      EXPECT_EQ(got, row.message);
  }
}

TEST_F(PackageReader, EntryReadStopsAtTheLimit) {
  auto archive = ZipArchive::from_bytes(test::make_zip({fixture_file("a.txt", "abcdef"), fixture_file("b.txt", "ab")}));
  ASSERT_TRUE(archive.ok()) << archive.error();
  // The limit is inclusive: two bytes pass a limit of 2, while six bytes against 5 are refused
  // below.
  EXPECT_EQ(*read_package_entry(*archive, "b.txt", 2, "b"), "ab");
  // The last argument is the label used in messages, so the error speaks of `A` and not of a.txt.
  EXPECT_EQ(read_package_entry(*archive, "a.txt", 5, "A").error(), "`A` exceeds 5 bytes");
  // A name that is not in the archive is an error too, with the label in the message as before.
  EXPECT_EQ(read_package_entry(*archive, "c.txt", 5, "C").error().rfind("Failed to read `C`: ", 0), 0u);
}

TEST(PackagePath, Suffix) {
  // What counts is the last extension of the last path component, in either case. A leading dot
  // does no harm as long as something stands before the suffix, as in `..qxs`, where the stem is a
  // single dot.
  for (const char* ok : {"demo.qxs", "demo.QXS", "a/b/demo.QxS", ".demo-1.0.0.tmp.qxs", "..qxs"})
    EXPECT_TRUE(is_extension_package_path(ok)) << ok;
  // `.qxs` is a bare dot name with no stem, and `dir.qxs/..` ends in a component without the
  // suffix, although an earlier one has it.
  for (const char* bad : {".qxs", "demo.qxs.zip", "demo", "demo.qx", "dir.qxs/..", "demo.qxsx", ""})
    EXPECT_FALSE(is_extension_package_path(bad)) << bad;
}

}  // namespace
}  // namespace qx
