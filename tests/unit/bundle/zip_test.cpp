// The ZIP layer: the writer's fixed fields and what other tools make of its
// output, the reader on cut and ZIP64 archives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bundle/zip/zip.h"
#include "zip_fixture.h"

namespace qx {
namespace {

// Reads two bytes with the low one first, so 0x50 0x4b gives 0x4b50. There is no range check: at +
// 1 must lie inside b.
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(const std::vector<uint8_t>& b, size_t at) { return u16(b, at) | (static_cast<uint32_t>(u16(b, at + 2)) << 16); }

// Builds an archive in memory, which both writer tests use as their reference output. finish() has
// to run before take_bytes(), because the directory that closes a ZIP can be written only once its
// entries are known.
std::vector<uint8_t> written(const std::vector<std::pair<std::string, std::string>>& files) {
  ZipWriter w = ZipWriter::to_memory();
  for (const auto& [name, data] : files) EXPECT_TRUE(w.add(name, data).ok());
  EXPECT_TRUE(w.finish().ok());
  return w.take_bytes();
}

std::string big_text() {
  std::string s;
  // The numbers repeat after 10007 rows, as 7919 and 10007 share no factor, so the text varies but
  // still compresses. Row 2 holds 15838 % 10007 = 5831. The largest product, 29999 * 7919 =
  // 237562081, fits in an int.
  for (int i = 0; i < 30000; ++i) s += "row " + std::to_string(i * 7919 % 10007) + "\n";
  return s;
}

TEST(ZipWriter, FixedFieldsAndRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"qxr.json", "{}"}, {"empty.txt", ""}, {"big.txt", big_text()}, {"caf\xc3\xa9.txt", "accent"}};
  const auto bytes = written(files);
  EXPECT_EQ(written(files), bytes) << "same input, same bytes";
  // The first local header: version 20, method 8, time 0, date 0x21, real sizes (no descriptor).
  EXPECT_EQ(u32(bytes, 0), 0x04034b50u);
  EXPECT_EQ(u16(bytes, 6) & 8, 0);
  EXPECT_EQ(u16(bytes, 8), 8);
  EXPECT_EQ(u16(bytes, 10), 0);
  // A DOS date packs years since 1980, month and day into 7, 4 and 5 bits: 0 << 9 | 1 << 5 | 1 =
  // 0x21, the 1 January 1980 that Python prints below.
  EXPECT_EQ(u16(bytes, 12), 0x21);
  EXPECT_EQ(u32(bytes, 22), 2u);
  auto archive = ZipArchive::from_bytes(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  ASSERT_EQ(archive->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const ZipEntry& e = archive->entry(i);
    EXPECT_EQ(e.name, files[i].first);
    EXPECT_EQ(e.unix_mode(), 0100644u);
    // The name at index 3 is the one with bytes outside ASCII, so the flag is expected there
    // alone.
    EXPECT_EQ(e.utf8_flag(), i == 3);
    std::vector<uint8_t> out;
    ASSERT_TRUE(archive->read(i, UINT64_MAX, out).ok());
    EXPECT_EQ(std::string(out.begin(), out.end()), files[i].second);
  }
  test::TempDir dir;
  test::write_file(dir.file("w.zip"), bytes);
  auto ran = test::run_shell("unzip -tq " + test::shell_quote(dir.file("w.zip")));
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  // The upper 16 bits of external_attr carry the Unix mode. Index 2 is big.txt, which is why the
  // length is compared with files[2].
  ran = test::run_shell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                        "assert z.testzip() is None; i=z.infolist()[2]; "
                        "print(i.date_time, oct(i.external_attr >> 16), i.compress_type, len(z.read('big.txt')))\" " +
                        test::shell_quote(dir.file("w.zip")));
  EXPECT_EQ(ran.out, "(1980, 1, 1, 0, 0, 0) 0o100644 8 " + std::to_string(files[2].second.size()) + "\n") << ran.err;
}

TEST(ZipWriter, FileSinkMatchesMemory) {
  const std::vector<std::pair<std::string, std::string>> files = {{"a", "alpha"}, {"b/c", big_text()}};
  test::TempDir dir;
  const int fd = ::open(dir.file("f.zip").c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // The test closes the descriptor itself, after finish() and before it reads the file back.
  ZipWriter w = ZipWriter::to_file(fd);
  for (const auto& [name, data] : files) ASSERT_TRUE(w.add(name, data).ok());
  ASSERT_TRUE(w.finish().ok());
  ::close(fd);
  const std::string on_disk = test::read_file(dir.file("f.zip"));
  const auto mem = written(files);
  EXPECT_EQ(on_disk, std::string(mem.begin(), mem.end()));
}

TEST(ZipReader, EveryCutArchiveFailsCleanly) {
  const auto bytes = test::make_zip(test::qxr_base());
  auto whole = ZipArchive::from_bytes(bytes);
  ASSERT_TRUE(whole.ok());
  // Tries each length from 0 to one byte short of the whole. A cut may fail to open, and then must
  // give a message, or it may open.
  for (size_t n = 0; n < bytes.size(); ++n) {
    auto cut = ZipArchive::from_bytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
    if (!cut.ok()) {
      EXPECT_FALSE(cut.error().empty());
      continue;
    }
    // Whatever opened must still refuse or read each entry without going past its bytes.
    for (size_t i = 0; i < cut->size(); ++i) {
      std::vector<uint8_t> out;
      (void)cut->read(i, 1 << 20, out);
    }
  }
}

TEST(ZipReader, Zip64SizesAndTrailingComment) {
  test::FixtureEntry huge;
  huge.name = "huge.bin";
  huge.data = "tiny";
  // 5 << 32 is 21474836480, above the 4294967295 that a 32-bit size field can hold, so the size
  // needs the ZIP64 fields.
  huge.declared_size = 5ull << 32;
  auto bytes = test::make_zip({huge});
  // An end record comment: the reader finds the record before it.
  bytes[bytes.size() - 2] = 3;
  bytes.insert(bytes.end(), {'h', 'i', '!'});
  auto archive = ZipArchive::from_bytes(bytes);
  ASSERT_TRUE(archive.ok()) << archive.error();
  EXPECT_EQ(archive->entry(0).uncompressed_size, 5ull << 32);
  std::vector<uint8_t> out;
  auto r = archive->read(0, 100, out);
  EXPECT_FALSE(r.ok());  // the whole stream came out and is not the declared size
}

TEST(ZipReader, CapStopsALyingStream) {
  test::FixtureEntry liar;
  liar.name = "liar";
  liar.data = std::string(1 << 20, 'a');
  liar.declared_size = 1;
  auto archive = ZipArchive::from_bytes(test::make_zip({liar}));
  ASSERT_TRUE(archive.ok());
  std::vector<uint8_t> out;
  // The stream expands to 1048576 bytes but declares 1. Reaching the cap ends the read with
  // success and 1001 bytes, whereas the ZIP64 read above ends below its cap and fails on the size.
  ASSERT_TRUE(archive->read(0, 1001, out).ok());
  EXPECT_EQ(out.size(), 1001u);
}

}  // namespace
}  // namespace qx
