// Appended bundles: the trailer, the older payload layout, and the
// bundle-check report on runner copies that carry payloads.
#include <gtest/gtest.h>

#include "bundle/bundle_check.h"
#include "bundle/payload.h"
#include "bundle/trailer.h"
#include "zip_fixture.h"

namespace qx {
namespace {

using test::le;

// Checks the three layers that read a bundle stuck to the end of an executable: finding the
// trailer, parsing the older payload layout, and the report and commands built on both. Test files
// are put together by hand as executable bytes, payload, payload length and magic, so a case
// controls each field. `payload` builds the older record layout and `shown` turns a parse result
// into one string, which lets success and failure share one expected column. The last two tests
// use copies of the real runner, first through the report function and then as processes.
const std::string kMagic = "QX_APP_BUNDLE_V1";

// A payload of the older layout; `count` overrides the record count.
std::string payload(const std::vector<std::pair<std::string, std::string>>& files, std::optional<uint32_t> count = {}) {
  // Layout: a 4-byte record count, then for each file a 2-byte name length, the name, an 8-byte
  // data length and the data. One file "a" holding "b" takes 4 + 2 + 1 + 8 + 1 = 16 bytes.
  std::string p = le(count.value_or(static_cast<uint32_t>(files.size())), 4);
  for (const auto& [name, data] : files) p += le(name.size(), 2) + name + le(data.size(), 8) + data;
  return p;
}

// Gives the error text, or `name=data;` for each file in sorted order. A bundle without files
// gives an empty string, so it can't be mistaken for an error.
std::string shown(const AppResult<Bundle>& r) {
  if (!r.ok()) return r.error().display();
  std::string s;
  for (const std::string& n : r->sorted_names()) s += n + "=" + std::string(r->get(n)->begin(), r->get(n)->end()) + ";";
  return s;
}

// The trailer is an 8-byte length N and the 16-byte magic, 24 bytes in all, and N must fit in what
// is left of the file. In 100 bytes, 76 + 24 = 100 is accepted and 77 is refused.
TEST(AppendedBundle, Trailers) {
  struct Case {
    const char* what;
    std::string bytes;
    bool has;
    std::string read;  // "none", the payload, or the error
  };
  const std::string exe(60, 'e');
  // The 20-byte file shows how the two functions differ: the magic alone is enough for
  // `has_appended_bundle`, but with no room for a length the read finds no bundle.
  const std::vector<Case> cases = {
      {"20 bytes ending in the magic", "abcd" + kMagic, true, "none"},
      {"no magic", exe + le(4, 8) + "QX_APP_BUNDLE_V2", false, "none"},
      {"magic not last", exe + le(4, 8) + kMagic + "x", false, "none"},
      {"empty", "", false, "none"},
      {"N = 77 in 100 bytes", std::string(76, 'p') + le(77, 8) + kMagic, true,
       "Bundle error: Invalid Bundle size: 77 bytes; file size: 100 bytes"},
      {"N = 76 in 100 bytes", std::string(76, 'p') + le(76, 8) + kMagic, true, std::string(76, 'p')},
      {"payload after an executable", exe + "PAYLOAD" + le(7, 8) + kMagic, true, "PAYLOAD"},
      {"N = 0", exe + le(0, 8) + kMagic, true, ""},
      {"N = 2^64 - 1", exe + le(UINT64_MAX, 8) + kMagic, true,
       "Bundle error: Invalid Bundle size: 18446744073709551615 bytes; file size: 84 bytes"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("exe");
    test::write_file(path, c.bytes);
    EXPECT_EQ(has_appended_bundle(path), c.has);
    auto r = read_appended_bundle(path);
    // Three outcomes are kept apart: an error, no bundle at all ("none") and a bundle's bytes. N =
    // 0 is a bundle with an empty payload and so gives "", not "none".
    const std::string got = !r.ok() ? r.error().display() : !*r ? "none" : std::string((*r)->begin(), (*r)->end());
    EXPECT_EQ(got, c.read);
  }
  // For a missing file the yes/no question answers false, while the read reports an Io error.
  EXPECT_FALSE(has_appended_bundle(dir.file("missing")));
  auto missing = read_appended_bundle(dir.file("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, AppError::Kind::Io);
}

// Each record must end inside the payload and the last one exactly at its end. A length that would
// wrap the offset gets its own overflow message, and a huge count must fail on the first record
// that does not fit.
TEST(AppendedBundle, Payloads) {
  // The NUL case passes the length 3 to the string constructor, since a plain literal would end at
  // the NUL and leave only "a".
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"empty payload", "", "Bundle error: Bundle data is truncated"},
      {"no files", le(0, 4), ""},
      {"no files and a byte", le(0, 4) + "x", "Bundle error: Bundle contains trailing data: 1 bytes"},
      {"two files", payload({{"b.txt", "B"}, {"a/c.txt", "C"}}), "a/c.txt=C;b.txt=B;"},
      {"dot components kept", payload({{"./a.txt", "A"}, {"x//y", ""}}), "./a.txt=A;x//y=;"},
      {"name past the end", le(1, 4) + le(10, 2) + "abc", "Bundle error: Bundle data is truncated"},
      {"data past the end", le(1, 4) + le(1, 2) + "a" + le(5, 8) + "abc", "Bundle error: Bundle data is truncated"},
      {"data length 2^64 - 1", le(1, 4) + le(1, 2) + "a" + le(UINT64_MAX, 8) + "abc",
       "Bundle error: Bundle offset overflow"},
      {"count 4294967295 with 4 bytes left", le(4294967295u, 4) + "abcd", "Bundle error: Bundle data is truncated"},
      {"parent", payload({{"a/../b", ""}}), "Bundle error: Bundle forbids `..` paths: a/../b"},
      {"absolute", payload({{"/abs", ""}}), "Bundle error: Bundle forbids absolute paths: /abs"},
      {"empty name", payload({{"", ""}}), "Bundle error: Bundle file name cannot be empty"},
      {"blank name", payload({{" \t", ""}}), "Bundle error: Bundle file name cannot be empty"},
      {"NUL", payload({{std::string("a\0b", 3), ""}}),
       std::string("Bundle error: Bundle file name contains a null byte: a") + '\0' + "b"},
      {"not UTF-8", payload({{"a\xff", ""}}),
       "Bundle error: Bundle file name is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
      {"duplicate", payload({{"a.txt", "1"}, {"a.txt", "2"}}), "Bundle error: Bundle contains a duplicate file: a.txt"},
  };
  for (const auto& [what, bytes, expected] : cases) {
    const std::vector<uint8_t> b(bytes.begin(), bytes.end());
    EXPECT_EQ(shown(parse_bundle_payload(b)), expected) << what;
  }
  // Lookups use the name exactly as stored: `./a.txt` is not found as `a.txt`, and `../b` or `/b`
  // are not reduced to `b` but simply not found.
  const std::string p = payload({{"./a.txt", "A"}, {"b", "B"}});
  auto bundle = parse_bundle_payload(std::vector<uint8_t>(p.begin(), p.end()));
  ASSERT_TRUE(bundle.ok());
  EXPECT_TRUE(bundle->contains("./a.txt"));
  EXPECT_FALSE(bundle->contains("a.txt"));
  EXPECT_FALSE(bundle->contains("../b"));
  EXPECT_FALSE(bundle->contains("/b"));
  EXPECT_EQ(bundle->get("b")->size(), 1u);
}

// Runner copies with a payload appended, read by the report function (run
// as a command, such a copy would start the appended application instead).
TEST(AppendedBundle, BundleCheckReport) {
  test::TempDir dir;
  const std::string runner = test::read_file(QX_BINARY);
  // Without this check an unreadable runner would leave the cases below testing bare payloads.
  ASSERT_FALSE(runner.empty());
  auto entries = test::qxr_base(R"({"app":{"name":"carried"}})");
  entries.push_back(test::fixture_file("index.html", "<p>hi</p>"));
  const auto zip = test::make_zip(entries);
  const std::string qxr(zip.begin(), zip.end());
  // Stored out of order on purpose, since the report must list the names sorted.
  const std::string old = payload({{"z.txt", "z"}, {"a/b.txt", "b"}, {"m", ""}});
  // The payload's first bytes choose the reader: `PK\x03\x04` leads to the QXR reader and its ZIP
  // error, anything else to the older layout, where the 3 bytes "xyz" are too short for the 4-byte
  // count.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases = {
      {"plain runner", runner, "No bundle detected\n"},
      {"QXR payload", runner + qxr + le(qxr.size(), 8) + kMagic,
       "Bundle detected\nFiles:\n- app.json\n- index.html\n"},
      {"old payload", runner + old + le(old.size(), 8) + kMagic, "Bundle detected\nFiles:\n- a/b.txt\n- m\n- z.txt\n"},
      {"broken old payload", runner + "xyz" + le(3, 8) + kMagic,
       "Bundle detected\nFiles:\nBundle error: Bundle data is truncated"},
      {"broken QXR payload", runner + "PK\x03\x04zz" + le(6, 8) + kMagic,
       "Bundle detected\nFiles:\nBundle error: Failed to read QXR ZIP: "},
  };
  for (const auto& [what, bytes, expected] : cases) {
    SCOPED_TRACE(what);
    const std::string path = dir.file("qx_app");
    test::write_file(path, bytes);
    std::string out;
    auto r = bundle_check_report(path, out);
    // The heading lines are already in `out` when the payload fails to parse, so the error text is
    // added after them.
    if (!r.ok()) out += r.error().display();
    // Only the start is compared, because the ZIP error goes on with a detail that the table
    // leaves open. A successful report must match in full, or extra files at its end would go
    // unnoticed.
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    if (r.ok()) {
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(AppendedBundle, RunnerCommands) {
  test::TempDir dir;
  const std::string runner = test::read_file(QX_BINARY);
  test::write_file(dir.file("qx_app"), runner);
  auto ran = test::run_shell("chmod +x " + test::shell_quote(dir.file("qx_app")) + " && " +
                             test::shell_quote(dir.file("qx_app")) + " bundle-check");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "No bundle detected\n");
  // A copy that carries a bundle runs it, whatever the arguments say.
  const std::string old = payload({{"a", "b"}});
  test::write_file(dir.file("carrier"), runner + old + le(old.size(), 8) + kMagic);
  // Both display variables are removed so that the result is the same on a desktop and on a
  // machine without one.
  ran = test::run_shell("chmod +x " + test::shell_quote(dir.file("carrier")) + " && env -u DISPLAY -u WAYLAND_DISPLAY " +
                        test::shell_quote(dir.file("carrier")) + " bundle-check");
  // The payload has no app.json: the start-up report of the error page, not the bundle check.
  EXPECT_EQ(ran.status, 1);
  // Only the first line is compared here; the error itself is looked for further down the output.
  EXPECT_EQ(ran.out.substr(0, ran.out.find('\n')), "Startup error page opened");
  EXPECT_NE(ran.out.find("\nStartup error: Bundle error: Bundle is missing app.json; desktop project cannot start\n"),
            std::string::npos)
      << ran.out;
  // Without a display the shell opens no window.
  EXPECT_EQ(ran.err, "Desktop shell error: cannot open display: DISPLAY is not set\n");
}

}  // namespace
}  // namespace qx
