// The QXR reader: one archive per validation message, the archives that must
// open, reads within limits, and archives written by other tools.
#include <gtest/gtest.h>

#include <functional>

#include "bundle/qxr.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::FixtureEntry;
using test::fixture_dir;
using test::make_zip;
using test::qxr_base;

// The one-byte default body lets a case about names or header fields leave the data out.
FixtureEntry file(std::string name, std::string data = "x") { return test::fixture_file(std::move(name), std::move(data)); }

// Appends after the base, so qxr.json stays at index 0 and app.json at index 1. Both lists are
// taken by value; the caller's own lists stay as they were.
std::vector<FixtureEntry> with(std::vector<FixtureEntry> base, std::vector<FixtureEntry> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// The total includes the base entries: numbering starts at the base's size and stops at total - 1,
// so many_dirs(4097) ends with d4096/. Directories carry no resource, which shows that the limit
// counts entries and not files.
std::vector<FixtureEntry> many_dirs(size_t total) {
  auto v = qxr_base();
  for (size_t i = v.size(); i < total; ++i) v.push_back(fixture_dir(std::to_string(i).insert(0, 1, 'd') + "/"));
  return v;
}

// Sets the size in the header while the body stays one byte long. Limits of 128 MiB and more can
// then be tested without building data of that size.
FixtureEntry declared(std::string name, uint64_t size) {
  FixtureEntry e = file(std::move(name));
  e.declared_size = size;
  return e;
}

// Replaces the whole text of qxr.json, entry 0 of the base, for cases that need a manifest
// qxr_base cannot produce from its app.json and minimum version arguments.
std::vector<FixtureEntry> manifest_with(std::string json) {
  auto v = qxr_base();
  v[0].data = std::move(json);
  return v;
}

// One archive the reader must refuse, with the text the user sees. The entries come from a
// function, so an archive is built when its case runs and not while the table is being filled; the
// larger ones then exist one at a time.
struct BadArchive {
  const char* what;
  std::function<std::vector<FixtureEntry>()> entries;
  std::string message;  // the whole display text, or its start when `prefix`
  // Set where the rest of the message is left open, for example because it carries details from
  // the ZIP reader or a position in the JSON.
  bool prefix = false;
};

// The table is built on the first call and then shared by reference: the reader test below and the
// RunnerInfo test at the end walk the same cases, so a case added here must hold for the library
// and for the command line.
const std::vector<BadArchive>& bad_archives() {
  static const std::vector<BadArchive> cases = {
      {"4097 entries, mostly directories", [] { return many_dirs(4097); },
       "Bundle error: QXR file entry count exceeds 4096"},
      {"local name unlike the central one",
       [] {
         FixtureEntry e = file("x.txt");
         // A ZIP entry is named twice, in its local header and in the central directory. Here the
         // two disagree, and the archive must be refused at opening, not when the entry is read.
         e.local_name = "y.txt";
         return with(qxr_base(), {e});
       },
       "Bundle error: Failed to read QXR ZIP entry: ", true},
      {"encrypted",
       [] {
         FixtureEntry e = file("s.txt");
         // Bit 0 of the ZIP general purpose flags marks an encrypted entry.
         e.flags = 1;
         return with(qxr_base(), {e});
       },
       "Bundle error: QXR does not support encrypted resources: s.txt"},
      {"bzip2",
       [] {
         FixtureEntry e = file("b.txt");
         e.method = 12;
         return with(qxr_base(), {e});
       },
       "Bundle error: QXR resource `b.txt` uses an unsupported compression method"},
      {"AES marker",
       [] {
         FixtureEntry e = file("b.txt");
         // AES-encrypted entries carry 99 in the method field. This case does not set the
         // encryption flag, so the expected answer is the one about compression, as for bzip2.
         e.method = 99;
         return with(qxr_base(), {e});
       },
       "Bundle error: QXR resource `b.txt` uses an unsupported compression method"},
      {"symbolic link",
       [] {
         FixtureEntry e = file("link", "/etc/passwd");
         // The upper 16 bits of the external attributes hold the Unix mode: 0120000 is the type of
         // a symbolic link and 0777 its permissions. Without the shift the mode would land in the
         // DOS attribute bits and the entry would not look like a link.
         e.external = 0120777u << 16;
         return with(qxr_base(), {e});
       },
       "Bundle error: QXR does not allow symbolic-link resources: link"},
      {"blank name", [] { return with(qxr_base(), {file(" ")}); }, "Bundle error: QXR contains an empty resource path"},
      {"NUL in a name", [] { return with(qxr_base(), {file(std::string("a\0b.txt", 7))}); },
       "Bundle error: QXR contains an empty resource path"},
      {"513-byte name", [] { return with(qxr_base(), {file(std::string(511, 'a') + "/b")}); },
       std::string("Bundle error: QXR resource path is too long or does not use `/`: ") + std::string(511, 'a') + "/b"},
      {"backslash", [] { return with(qxr_base(), {file("a\\b.txt")}); },
       "Bundle error: QXR resource path is too long or does not use `/`: a\\b.txt"},
      {"absolute", [] { return with(qxr_base(), {file("/abs.txt")}); },
       "Bundle error: QXR does not allow absolute resource paths: /abs.txt"},
      {"parent", [] { return with(qxr_base(), {file("../evil.txt")}); },
       "Bundle error: QXR does not allow unsafe resource paths: ../evil.txt"},
      {"inner parent", [] { return with(qxr_base(), {file("a/../b")}); },
       "Bundle error: QXR does not allow unsafe resource paths: a/../b"},
      {"trailing dot", [] { return with(qxr_base(), {file("docs/readme.")}); },
       "Bundle error: QXR resource path contains non-portable component `readme.`: docs/readme."},
      {"trailing space", [] { return with(qxr_base(), {file("a /b")}); },
       "Bundle error: QXR resource path contains non-portable component `a `: a /b"},
      {"colon", [] { return with(qxr_base(), {file("a:b")}); },
       "Bundle error: QXR resource path contains non-portable component `a:b`: a:b"},
      {"C1 control",
       [] {
         FixtureEntry e = file("a\xc2\x85.txt");
         // Bit 11 declares the name to be UTF-8, so the bytes C2 85 are read as the one character
         // U+0085. Without it they would be taken as two code page 437 characters, and no control
         // character would be left to refuse.
         e.flags = 0x800;
         return with(qxr_base(), {e});
       },
       "Bundle error: QXR resource path contains non-portable component `a\xc2\x85.txt`: a\xc2\x85.txt"},
      {"256-byte component", [] { return with(qxr_base(), {file(std::string(256, 'c'))}); },
       std::string("Bundle error: QXR resource path contains non-portable component `") + std::string(256, 'c') + "`: " +
           std::string(256, 'c')},
      {"con.txt", [] { return with(qxr_base(), {file("con.txt")}); },
       "Bundle error: QXR resource path uses reserved Windows device name `con.txt`: con.txt"},
      {"Nul.tar.gz", [] { return with(qxr_base(), {file("x/Nul.tar.gz")}); },
       "Bundle error: QXR resource path uses reserved Windows device name `Nul.tar.gz`: x/Nul.tar.gz"},
      {"LPT1", [] { return with(qxr_base(), {file("LPT1")}); },
       "Bundle error: QXR resource path uses reserved Windows device name `LPT1`: LPT1"},
      {"65 components",
       [] {
         std::string p;
         // The first pass adds d without a slash and the other 64 add /d, which gives 65
         // components, one above the limit.
         for (int i = 0; i < 65; ++i) p += i ? "/d" : "d";
         return with(qxr_base(), {file(p)});
       },
       "Bundle error: QXR resource path depth exceeds 64: d" + [] {
         // Builds the same path for the message: the literal before it already ends in the first
         // d, and i = 1 to 64 adds the rest.
         std::string s;
         for (int i = 1; i < 65; ++i) s += "/d";
         return s;
       }()},
      {"case twins", [] { return with(qxr_base(), {file("A.txt"), file("a.txt")}); },
       "Bundle error: QXR contains duplicate resources equivalent under Windows case rules: a.txt"},
      {"exact duplicate", [] { return with(qxr_base(), {file("app.json", "{}")}); },
       "Bundle error: QXR contains duplicate resources equivalent under Windows case rules: app.json"},
      {"duplicate after normalising", [] { return with(qxr_base(), {file("x/y"), file("x//./y")}); },
       "Bundle error: QXR contains duplicate resources equivalent under Windows case rules: x/y"},
      {"declared 128 MiB + 1", [] { return with(qxr_base(), {declared("big.bin", 134217729)}); },
       "Bundle error: Expanded size of QXR resource `big.bin` exceeds 134217728 bytes"},
      {"total above 512 MiB",
       [] {
         auto v = qxr_base();
         // Each entry sits exactly on the limit for one resource, which is allowed, so the total
         // is what fails: four of them already make 536870912 bytes and five make 671088640.
         for (int i = 0; i < 5; ++i) v.push_back(declared(std::to_string(i).insert(0, 1, 'b'), 134217728));
         return v;
       },
       "Bundle error: QXR total expanded size exceeds 536870912 bytes"},
      {"file and directory", [] { return with(qxr_base(), {file("a"), file("a.txt"), file("a/b")}); },
       "Bundle error: QXR resource file and directory prefix conflict: a and a/b"},
      {"only directories", [] { return std::vector<FixtureEntry>{fixture_dir("a/"), fixture_dir("b/")}; },
       "Bundle error: QXR is missing the internal descriptor qxr.json"},
      {"no app.json", [] { return std::vector<FixtureEntry>{qxr_base()[0]}; },
       "Bundle error: QXR is missing app.json and cannot start the desktop application"},
      {"qxr.json not JSON", [] { return manifest_with("{\"format\": "); },
       "Bundle error: Failed to parse qxr.json: EOF while parsing a value at line 1 column 12"},
      {"qxr.json without qx_version",
       [] { return manifest_with(R"({"format":"qxr","format_version":1,"qx_min_version":"1.1.3"})"); },
       "Bundle error: Failed to parse qxr.json: missing field `qx_version`", true},
      {"qxr.json with a member twice",
       [] {
         // Written out by hand because the repeated member has the same value both times:
         // repetition alone must be refused, even where the two do not contradict each other.
         return manifest_with(
             R"({"format":"qxr","format":"qxr","format_version":1,"qx_version":"1","qx_min_version":"1.1.3"})");
       },
       "Bundle error: Failed to parse qxr.json: duplicate field `format` at line 1 column 17"},
      {"format_version 1.0",
       [] {
         // As a number 1.0 equals the supported version, but the field has to be written as an
         // integer; the literal is refused before any version is compared.
         return manifest_with(R"({"format":"qxr","format_version":1.0,"qx_version":"1","qx_min_version":"1.1.3"})");
       },
       "Bundle error: Failed to parse qxr.json: invalid type: floating point `1.0`, expected u32", true},
      {"format zip",
       [] {
         return manifest_with(R"({"format":"zip","format_version":1,"qx_version":"1","qx_min_version":"1.1.3"})");
       },
       "Bundle error: QXR format must be `qxr`; current value: zip"},
      {"format_version 2",
       [] {
         // A well-formed manifest whose only difference is the version number, so parsing succeeds
         // and the version check itself has to answer.
         return manifest_with(R"({"format":"qxr","format_version":2,"qx_version":"1","qx_min_version":"1.1.3"})");
       },
       "Bundle error: Unsupported QXR format version: 2; only 1 is currently supported"},
      {"blank qx_version",
       [] {
         // A single space counts as empty. The neighbouring cases use the plain value 1, which
         // passes this check.
         return manifest_with(R"({"format":"qxr","format_version":1,"qx_version":" ","qx_min_version":"1.1.3"})");
       },
       "Bundle error: QXR qx_version cannot be empty"},
      {"min 1.a", [] { return qxr_base("{}", "1.a"); }, "Bundle error: QXR contains an invalid QX version: 1.a"},
      {"min 1..0", [] { return qxr_base("{}", "1..0"); }, "Bundle error: QXR contains an invalid QX version: 1..0"},
      {"min 1.2.3.4.5", [] { return qxr_base("{}", "1.2.3.4.5"); },
       "Bundle error: QXR contains an invalid QX version: 1.2.3.4.5"},
      {"min 1.2", [] { return qxr_base("{}", "1.2"); },
       "Bundle error: QXR requires at least QX 1.2; current runtime is 1.1.3"},
      {"min 1.1.4", [] { return qxr_base("{}", "1.1.4"); },
       "Bundle error: QXR requires at least QX 1.1.4; current runtime is 1.1.3"},
      {"min 1.1.3.1", [] { return qxr_base("{}", "1.1.3.1"); },
       "Bundle error: QXR requires at least QX 1.1.3.1; current runtime is 1.1.3"},
      {"app.json declared 2, inflating past 1 MiB",
       [] {
         // The text is 1048677 bytes of spaces while the header claims 2. The header passes the
         // limit, so the limit has to be enforced again on the bytes that come out; the words
         // "after reading" in the message tell the two checks apart.
         auto v = qxr_base(std::string(1048577 + 100, ' '));
         v[1].declared_size = 2;
         return v;
       },
       "Bundle error: QXR `app.json` exceeds 1048576 bytes after reading"},
      {"app.json declared 1 MiB + 1",
       [] {
         auto v = qxr_base();
         // The opposite of the case before: here the header alone is over the limit by one byte,
         // and the message lacks "after reading".
         v[1].declared_size = 1048577;
         return v;
       },
       "Bundle error: QXR `app.json` exceeds 1048576 bytes"},
      {"app.json not UTF-8", [] { return qxr_base("{\"x\": \"\xff\"}"); },
       "Bundle error: QXR `app.json` is not UTF-8: invalid utf-8 sequence of 1 bytes from index 7"},
      {"app.json corrupt",
       [] {
         auto v = qxr_base();
         // The stored checksum does not match the data. app.json is read while the bundle is being
         // opened, so the damage stops the opening; in other resources it shows up when they are
         // read, as in QxrRead.
         v[1].crc = 1;
         return v;
       },
       "Bundle error: Failed to read QXR `app.json`: entry `app.json`: CRC-32 mismatch"},
      {"app.mode desktop", [] { return qxr_base(R"({"app":{"mode":"desktop"}})"); },
       "Configuration error: app.mode must be static, server, or remote; current value: desktop"},
      {"app.json wrong type", [] { return qxr_base(R"({"app":[1]})"); },
       "JSON parse error: invalid type: integer `1`, expected a string at line 1 column 9"},
  };
  return cases;
}

// The two ways in: a file on disk and bytes in memory.
AppResult<QxrBundle::Ptr> open_via(bool from_file, const std::vector<uint8_t>& bytes, const test::TempDir& dir) {
  if (!from_file) return QxrBundle::from_bytes(bytes, "mem.qxr");
  // The name must end in .qxr, or read_qxr_file would refuse it by its extension before looking at
  // the bytes. Cases run one after another and can share it.
  const std::string path = dir.file("t.qxr");
  test::write_file(path, bytes);
  return read_qxr_file(path);
}

// Runs each case through both ways in and expects the same text from them, so a check present in
// just one of the two would fail here.
TEST(QxrValidate, EachBadArchiveFailsWithItsMessage) {
  test::TempDir dir;
  for (const BadArchive& c : bad_archives()) {
    const auto bytes = make_zip(c.entries());
    for (bool from_file : {false, true}) {
      // The message compared below does not say which case or source it came from; the trace adds
      // both to a failure.
      SCOPED_TRACE(std::string(c.what) + (from_file ? " (file)" : " (bytes)"));
      auto r = open_via(from_file, bytes, dir);
      // Must be an ASSERT: if the archive opened there would be no error to display on the next
      // line. It ends the whole test, so later cases do not run.
      ASSERT_FALSE(r.ok());
      const std::string shown = r.error().display();
      // substr cuts at the end of a shorter text, so a message that is too short fails the
      // comparison instead of throwing. The macros may stand in an if and else without braces
      // because gtest guards them against a dangling else.
      if (c.prefix) EXPECT_EQ(shown.substr(0, c.message.size()), c.message) << shown;
      else EXPECT_EQ(shown, c.message);
    }
  }
}

// One archive that must open. The expected list is sorted and leaves out directories and the
// descriptor qxr.json, so the smallest valid archive lists just app.json.
struct GoodArchive {
  const char* what;
  std::function<std::vector<FixtureEntry>()> entries;
  std::vector<std::string> listed;  // list_resources, or empty to skip the check
};

// Several cases are the allowed side of a limit in the table above: 4096 entries against 4097,
// 134217728 declared bytes against one more. Together they pin the exact boundary.
TEST(QxrValidate, ArchivesThatOpen) {
  const std::vector<GoodArchive> cases = {
      {"4096 entries", [] { return many_dirs(4096); }, {"app.json"}},
      {"./qxr.json as the descriptor",
       [] {
         auto v = qxr_base();
         // Entry names are normalised before the descriptor is looked up, so this one still counts
         // as qxr.json and stays out of the list.
         v[0].name = "./qxr.json";
         return v;
       },
       {"app.json"}},
      {"a//b.txt as a/b.txt", [] { return with(qxr_base(), {file("a//b.txt")}); }, {"a/b.txt", "app.json"}},
      {"weird\\ is a directory", [] { return with(qxr_base(), {fixture_dir("weird\\")}); }, {"app.json"}},
      {"com0, com10, console",
       [] { return with(qxr_base(), {file("com0"), file("com10.txt"), file("console")}); },
       {"app.json", "com0", "com10.txt", "console"}},
      {"declared exactly 128 MiB", [] { return with(qxr_base(), {declared("big.bin", 134217728)}); },
       {"app.json", "big.bin"}},
      {"min 1.0.9-rc1", [] { return qxr_base("{}", "1.0.9-rc1"); }, {"app.json"}},
      {"min 1.1 and +1.+1.+3", [] { return qxr_base("{}", "+1.+1.+3-beta"); }, {"app.json"}},
      {"255-byte component, 512-byte path, 64 components",
       [] {
         std::string deep;
         // Makes 63 components; the q/ put in front below brings the path to exactly 64.
         for (int i = 0; i < 63; ++i) deep += i ? "/d" : "d";
         // The second path is 255 + 1 + 254 + 2 = 512 bytes long, at the limit for a path, and its
         // first component is at the limit of 255 for a component.
         return with(qxr_base(), {file(std::string(255, 'c')), file(std::string(255, 'p') + "/" + std::string(254, 'p') + "/x"), file(std::string("q/") + deep)});
       },
       {}},
      {"code page 437 name", [] { return with(qxr_base(), {file("caf\x82.txt")}); }, {"app.json", "caf\xc3\xa9.txt"}},
      {"stored entries",
       [] {
         auto v = with(qxr_base(), {file("s.txt", "stored")});
         // Changes the base entries too, so qxr.json and app.json are also read without inflating.
         for (auto& e : v) e.method = 0;
         return v;
       },
       {"app.json", "s.txt"}},
  };
  test::TempDir dir;
  for (const GoodArchive& c : cases) {
    const auto bytes = make_zip(c.entries());
    for (bool from_file : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (from_file ? " (file)" : " (bytes)"));
      auto r = open_via(from_file, bytes, dir);
      ASSERT_TRUE(r.ok()) << r.error().display();
      if (!c.listed.empty()) {
        EXPECT_EQ((*r)->list_resources(), c.listed);
      }
      // The size is that of the archive as given, not of its contents, and must not depend on the
      // way in.
      EXPECT_EQ((*r)->archive_size(), bytes.size());
    }
  }
}

// One opened bundle serves all the reads, each with its own limit. The three damaged entries do
// not keep the archive from opening; what is wrong with them shows when they are read.
TEST(QxrRead, ResourcesWithinLimits) {
  auto entries = with(qxr_base(R"({"app":{"name":"demo"}})"), {file("index.html", "<p>hello</p>")});
  FixtureEntry liar = file("liar.bin", std::string(5000, 'z'));
  // 5000 bytes that claim to be 10. The limit passed to a read decides which error this gives, as
  // the checks below show.
  liar.declared_size = 10;
  FixtureEntry corrupt = file("corrupt.txt", "some text");
  corrupt.crc = 0x12345678;
  FixtureEntry stored_liar = file("stored.bin", std::string(300, 's'));
  // Stored data is not inflated, so this covers the same false size on the other path: 300 bytes
  // that claim to be 3.
  stored_liar.method = 0;
  stored_liar.declared_size = 3;
  entries.insert(entries.end(), {liar, corrupt, stored_liar});
  const auto bytes = make_zip(entries);
  test::TempDir dir;
  for (bool from_file : {false, true}) {
    SCOPED_TRACE(from_file ? "file" : "bytes");
    auto opened = open_via(from_file, bytes, dir);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    const QxrBundle& b = **opened;
    // Turns a result into one string, the bytes or the error text, so a single comparison covers
    // both outcomes and a failure prints what came back.
    auto text = [](const AppResult<std::vector<uint8_t>>& r) {
      return r.ok() ? std::string(r->begin(), r->end()) : r.error().display();
    };
    EXPECT_EQ(text(b.read_resource("index.html", 1000)), "<p>hello</p>");
    // The requested path is matched as written, although names inside the archive are normalised:
    // ./index.html does not find index.html.
    EXPECT_EQ(text(b.read_resource("./index.html", 1000)), "Bundle error: QXR resource does not exist: ./index.html");
    EXPECT_EQ(text(b.read_resource("../index.html", 1000)),
              "Bundle error: QXR does not allow unsafe resource paths: ../index.html");
    EXPECT_EQ(text(b.read_resource("/index.html", 1000)),
              "Bundle error: QXR does not allow absolute resource paths: /index.html");
    EXPECT_EQ(text(b.read_resource(" ", 1000)), "Bundle error: QXR resource path cannot be empty");
    // The header says 12 bytes and the limit is 5, so the read is refused by the declared size.
    EXPECT_EQ(text(b.read_resource("index.html", 5)),
              "Bundle error: Expanded size of QXR resource `index.html` exceeds 5 bytes");
    // The declared 10 bytes pass the limit of 100, but the data runs past it while being read.
    EXPECT_EQ(text(b.read_resource("liar.bin", 100)), "Bundle error: QXR resource `liar.bin` exceeds 100 bytes after reading");
    EXPECT_EQ(text(b.read_resource("stored.bin", 100)),
              "Bundle error: QXR resource `stored.bin` exceeds 100 bytes after reading");
    // Within the limit the lie shows as a size that differs from the header.
    EXPECT_EQ(text(b.read_resource("liar.bin", 10000)).rfind("Bundle error: Failed to read QXR resource `liar.bin`: ", 0), 0u);
    EXPECT_EQ(text(b.read_resource("corrupt.txt", 100)),
              "Bundle error: Failed to read QXR resource `corrupt.txt`: entry `corrupt.txt`: CRC-32 mismatch");
    // A failed read leaves the bundle usable.
    EXPECT_EQ(text(b.read_resource("index.html", 12)), "<p>hello</p>");
    EXPECT_EQ(text(b.read_resource("app.json", 1000)), R"({"app":{"name":"demo"}})");
    // The descriptor can be asked for and is found, although list_resources leaves it out.
    EXPECT_TRUE(b.has_resource("qxr.json"));
    EXPECT_TRUE(b.has_resource("app.json"));
    EXPECT_FALSE(b.has_resource("./index.html"));
    // A forbidden path gives plain false here, where read_resource returns an error.
    EXPECT_FALSE(b.has_resource("../x"));
    EXPECT_EQ(b.list_resources(),
              (std::vector<std::string>{"app.json", "corrupt.txt", "index.html", "liar.bin", "stored.bin"}));
    EXPECT_EQ(b.app().app.name, "demo");
    EXPECT_EQ(b.manifest().qx_min_version, "1.1.3");
    // Adds up the sizes in the headers, not the real ones: 12 for index.html, 10 for liar.bin, 9
    // for corrupt.txt and 3 for stored.bin, besides the two base entries.
    EXPECT_EQ(b.expanded_size(), entries[0].data.size() + entries[1].data.size() + 12 + 10 + 9 + 3);
  }
}

TEST(QxrOpen, FileChecksBeforeTheArchive) {
  test::TempDir dir;
  auto shown = [](const AppResult<QxrBundle::Ptr>& r) { return r.ok() ? std::string("ok") : r.error().display(); };
  // app.zip was never created, so this answer shows that the extension is checked before the file
  // system is asked.
  EXPECT_EQ(shown(read_qxr_file(dir.file("app.zip"))), "Bundle error: Application packages must use the .qxr extension: " + dir.file("app.zip"));
  EXPECT_EQ(shown(read_qxr_file(dir.file("missing.qxr"))), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(shown(read_qxr_file(dir.path() + "/.")), "Bundle error: Application packages must use the .qxr extension: " + dir.path() + "/.");
  // A directory with the right extension gets past the first check and must be stopped by the next
  // one, before anything tries to read it as an archive.
  ASSERT_EQ(::mkdir(dir.file("d.qxr").c_str(), 0755), 0);
  EXPECT_EQ(shown(read_qxr_file(dir.file("d.qxr"))), "Bundle error: QXR path is not a regular file: " + dir.file("d.qxr"));
  test::write_file(dir.file("text.qxr"), std::string_view("not a zip"));
  EXPECT_EQ(shown(read_qxr_file(dir.file("text.qxr"))).rfind("Bundle error: Failed to read QXR ZIP: ", 0), 0u);
  // The extension is compared without regard to case. A name that consists of .qxr alone has no
  // extension, because its leading dot belongs to the name.
  EXPECT_TRUE(check_qxr_extension("APP.QXR").ok());
  EXPECT_FALSE(check_qxr_extension("app").ok());
  EXPECT_FALSE(check_qxr_extension(".qxr").ok());
  EXPECT_TRUE(is_zip_magic(make_zip(qxr_base())));
  // These bytes sign the end of the central directory, with which an archive without entries
  // begins; they do not count as ZIP magic here.
  EXPECT_FALSE(is_zip_magic(std::vector<uint8_t>{'P', 'K', 5, 6}));
}

// Archives written by other tools: python3's zipfile (also with ZIP64 records)
// and Info-ZIP writing to a pipe (data descriptors, sizes only in the directory).
TEST(QxrOpen, ArchivesOfOtherTools) {
  test::TempDir dir;
  test::write_file(dir.file("qxr.json"), test::qxr_manifest_text());
  test::write_file(dir.file("app.json"), std::string_view(R"({"app":{"name":"tools"}})"));
  std::string page;
  // Makes 18890 bytes of text, far more than the one-line JSON files and well within the 1 MiB
  // limit of the read below.
  for (int i = 0; i < 2000; ++i) page += "line " + std::to_string(i) + "\n";
  test::write_file(dir.file("index.html"), page);
  // py.qxr is written from files of known size; py64.qxr is written through a stream with
  // force_zip64, which brings in the ZIP64 fields although the data is small.
  const std::string py =
      "import zipfile,sys\n"
      "d=sys.argv[1]\n"
      "with zipfile.ZipFile(d+'/py.qxr','w',zipfile.ZIP_DEFLATED) as z:\n"
      "  for n in ['qxr.json','app.json','index.html']: z.write(d+'/'+n,n)\n"
      "with zipfile.ZipFile(d+'/py64.qxr','w',zipfile.ZIP_DEFLATED) as z:\n"
      "  for n in ['qxr.json','app.json','index.html']:\n"
      "    with z.open(n,'w',force_zip64=True) as f: f.write(open(d+'/'+n,'rb').read())\n";
  test::write_file(dir.file("make.py"), py);
  auto ran = test::run_shell("python3 " + test::shell_quote(dir.file("make.py")) + " " + test::shell_quote(dir.path()));
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Piping through cat matters: zip cannot seek back in a pipe to fill in the sizes. With its
  // output redirected straight to a file it could, and the case would lose its point.
  ran = test::run_shell("cd " + test::shell_quote(dir.path()) + " && zip -q - qxr.json app.json index.html | cat > piped.qxr");
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (const char* name : {"py.qxr", "py64.qxr", "piped.qxr"}) {
    SCOPED_TRACE(name);
    auto r = read_qxr_file(dir.file(name));
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ((*r)->app().app.name, "tools");
    auto data = (*r)->read_resource("index.html", 1 << 20);
    ASSERT_TRUE(data.ok()) << data.error().display();
    EXPECT_EQ(std::string(data->begin(), data->end()), page);
  }
}

TEST(QxrVersion, PartsAndOrder) {
  EXPECT_EQ(parse_qxr_version("1.1.3-beta"), (std::vector<uint64_t>{1, 1, 3}));
  EXPECT_EQ(parse_qxr_version("18446744073709551615"), (std::vector<uint64_t>{18446744073709551615ull}));
  // Covers parts without digits, a number one above the 64-bit maximum, a fifth part and a space
  // inside. A plus is accepted in front of digits, as the archive with +1.+1.+3 shows, but not
  // alone.
  for (const char* bad : {"", "+", "1.", ".1", "18446744073709551616", "1.2.3.4.5", "1 .2", "-1"})
    EXPECT_FALSE(parse_qxr_version(bad).has_value()) << bad;
  EXPECT_EQ(compare_qxr_versions(*parse_qxr_version("1.1"), *parse_qxr_version("1.1.0.0")), 0);
  EXPECT_LT(compare_qxr_versions(*parse_qxr_version("1.0.9"), *parse_qxr_version("1.1.3")), 0);
  EXPECT_GT(compare_qxr_versions(*parse_qxr_version("1.1.3.1"), *parse_qxr_version("1.1.3")), 0);
}

}  // namespace
}  // namespace qx

// The same archives through `qx_app info`, run as a copy of the executable
// named qx_app (a link would keep the name qx, and the role follows the name).
namespace qx {
namespace {

// Copies the executable once for the whole suite into a directory the tests share. They write
// their archives next to it and reuse names, so they must not run at the same time within one
// process.
class RunnerInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    auto ran = test::run_shell("cp " + test::shell_quote(QX_BINARY) + " " + test::shell_quote(dir_->file("qx_app")));
    ASSERT_EQ(ran.status, 0) << ran.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Clears the pointer so that nothing can use the deleted directory; a repeated run sets it
    // again in SetUpTestSuite.
    dir_ = nullptr;
  }
  // Changing into the directory keeps paths relative, so messages and output show them just as the
  // test wrote them. The arguments are not quoted: an empty string passes none, and words split at
  // spaces.
  static test::Ran info(const std::string& args) {
    return test::run_shell("cd " + test::shell_quote(dir_->path()) + " && ./qx_app info " + args);
  }
  static test::TempDir* dir_;
};
test::TempDir* RunnerInfo::dir_ = nullptr;

TEST_F(RunnerInfo, BadArchivesReportOnStderrWithStatusOne) {
  for (const BadArchive& c : bad_archives()) {
    SCOPED_TRACE(c.what);
    test::write_file(dir_->file("bad.qxr"), make_zip(c.entries()));
    auto ran = info("bad.qxr");
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // The runner prints control characters of a name escaped (one case has NEL).
    std::string shown = c.message;
    // NEL occurs twice in that message, in the component and in the path, so the search repeats
    // until none is left. The replacement is plain ASCII and cannot match again, which ends the
    // loop.
    for (std::size_t at; (at = shown.find("\xC2\x85")) != std::string::npos;) shown.replace(at, 2, "\\u0085");
    // The exact comparison includes the newline and so rules out further output on stderr; for a
    // prefix case the rest stays open.
    if (c.prefix) EXPECT_EQ(ran.err.substr(0, shown.size()), shown) << ran.err;
    else EXPECT_EQ(ran.err, shown + "\n");
  }
}

TEST_F(RunnerInfo, PrintsTheDescription) {
  auto entries = with(qxr_base(R"({"app":{"name":"demo","title":"Demo Window","version":"2.0","mode":"static"}})"),
                      {file("index.html", "<p>hi</p>"), fixture_dir("assets/"), file("assets/a.js", "let x")});
  const auto bytes = make_zip(entries);
  test::write_file(dir_->file("app.qxr"), bytes);
  // Words after the path are ignored: the run succeeds and prints nothing about them.
  auto ran = info("app.qxr extra words");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  // The directory adds nothing; the two base entries count, qxr.json included, plus 9 bytes of
  // HTML and 5 of script.
  const uint64_t expanded = entries[0].data.size() + entries[1].data.size() + 9 + 5;
  // The file count of 3 is app.json, index.html and assets/a.js, without qxr.json and the
  // directory. app.json gives no ID, so the expected one is made from the name.
  EXPECT_EQ(ran.out, "QX desktop app QXR\n"
                     "Path: app.qxr\n"
                     "Format version: 1\n"
                     "QX build version: 1.1.3\n"
                     "Minimum QX version: 1.1.3\n"
                     "Application ID: org.qxvane.demo\n"
                     "Application name: demo\n"
                     "Window title: Demo Window\n"
                     "Application version: 2.0\n"
                     "Run mode: static\n"
                     "File count: 3\n"
                     "QXR size: " + std::to_string(bytes.size()) + " bytes\n"
                     "Uncompressed size: " + std::to_string(expanded) + " bytes\n");
}

TEST_F(RunnerInfo, ArgumentErrors) {
  // An empty argument string must give the usage text; the other two show that errors from opening
  // reach the user unchanged, followed by a newline.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Configuration error: Usage: qx_app.exe info <app.qxr>\n"},
      {"app.zip", "Bundle error: Application packages must use the .qxr extension: app.zip\n"},
      {"nowhere.qxr", "I/O error: No such file or directory (os error 2)\n"},
  };
  for (const auto& [args, message] : cases) {
    auto ran = info(args);
    EXPECT_EQ(ran.status, 1) << args;
    EXPECT_EQ(ran.err, message);
  }
}

}  // namespace
}  // namespace qx
