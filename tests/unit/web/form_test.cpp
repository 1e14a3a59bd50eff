// Form bodies: the URL-encoded and multipart readers fed every split of
// their input, the temporary upload files, the form intake within the limits
// and the job's copy of the uploads.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "web/form_readers.h"
#include "web/intake.h"
#include "web/request_job.h"
#include "web/upload_files.h"

namespace qx {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

using Fields = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Every way of cutting `body` in two, and one byte at a time.
std::vector<std::vector<std::string_view>> splits(std::string_view body) {
  // Gives size + 1 cuts in two and then one list of single bytes. For "ab" that is {"", "ab"},
  // {"a", "b"}, {"ab", ""} and {"a", "b"}. The first and last cuts hold an empty piece, so a
  // reader must also take an empty feed. The pieces are views into the caller's text, which has to
  // outlive them.
  std::vector<std::vector<std::string_view>> out;
  for (size_t cut = 0; cut <= body.size(); ++cut) out.push_back({body.substr(0, cut), body.substr(cut)});
  std::vector<std::string_view> bytes;
  // An empty body leaves this list empty, so the reader then sees its finish call with no feed
  // before it.
  for (size_t i = 0; i < body.size(); ++i) bytes.push_back(body.substr(i, 1));
  out.push_back(bytes);
  return out;
}

// ---- URL-encoded --------------------------------------------------------------------

TEST(UrlEncodedReader, DecodesEverySplitAlike) {
  // Values of a repeated name are gathered under the place where the name first appeared. A pair
  // splits at its first equals sign, and percent codes are decoded after the splitting: in
  // "a=x=y&b=1&a=%26" the second value of a is a plain "&". Broken percent codes stay as written,
  // a name without an equals sign gets an empty value, and a byte that is not UTF-8 becomes
  // U+FFFD.
  const struct {
    std::string body;
    Fields fields;
  } cases[] = {
      {"a=1&a=2&b=", {{"a", {"1", "2"}}, {"b", {""}}}},
      {"a+b=c%20d+e", {{"a b", {"c d e"}}}},
      {"&&x&y=1&&", {{"x", {""}}, {"y", {"1"}}}},
      {"%zz=%4&p=%2", {{"%zz", {"%4"}}, {"p", {"%2"}}}},
      {"=v&e=%E2%82%AC", {{"", {"v"}}, {"e", {"\xE2\x82\xAC"}}}},
      {"k=%FF", {{"k", {"\xEF\xBF\xBD"}}}},
      {"a=x=y&b=1&a=%26", {{"a", {"x=y", "&"}}, {"b", {"1"}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : splits(c.body)) {
      // A reader holds the state of one body, so each split starts with a fresh one.
      UrlEncodedReader r;
      for (std::string_view p : pieces) r.feed(p);
      // The last pair has no "&" behind it, and a trailing "%2" might still have become a full
      // code. The end of the input settles both, so the fields are compared after this call.
      r.finish();
      EXPECT_EQ(r.fields().entries(), c.fields) << c.body << " in " << pieces.size() << " pieces";
    }
  }
}

// ---- multipart -------------------------------------------------------------------------

// Writes down what the reader reports.
class RecordingSink final : public MultipartSink {
 public:
  Result<void> field(std::string name, std::string value) override {
    log += "field " + name + "=" + value + "\n";
    return {};
  }
  Result<void> begin_file(const std::string& name, const std::string& file_name,
                          const std::string& content_type) override {
    // The content follows directly after this text and end_file closes it with a mark, so stray or
    // lost bytes at either end of a file show up in the log.
    log += "file " + name + " [" + file_name + "] [" + content_type + "] ";
    return {};
  }
  Result<void> file_data(std::string_view bytes) override {
    // Chunks are joined without a mark between them. How the reader cuts file data may depend on
    // the input pieces, and the log must come out the same for all of them.
    log.append(bytes.data(), bytes.size());
    return {};
  }
  Result<void> end_file() override {
    log += "|end\n";
    return {};
  }
  std::string log;
};

// The log, or "error: " and the reader's text.
std::string read_multipart(std::string_view boundary, const std::vector<std::string_view>& pieces) {
  // One reader and one sink serve one body. The first failure ends the run and replaces the log,
  // so a case that expects an error says nothing about what was reported before it.
  RecordingSink sink;
  MultipartReader r(boundary, sink);
  for (std::string_view p : pieces)
    if (Result<void> fed = r.feed(p); !fed) return "error: " + fed.error();
  // A feed cannot know that no more bytes will follow, so a body cut short is found here.
  if (Result<void> done = r.finish(); !done) return "error: " + done.error();
  return sink.log;
}

std::string part(std::string_view headers, std::string_view content) {
  // The boundary is always "b". The line break at the end belongs to the next boundary and not to
  // the content, so part(h, "hi") + "--b--" carries exactly "hi", and empty content still needs
  // that line break.
  return "--b\r\n" + std::string(headers) + "\r\n\r\n" + std::string(content) + "\r\n";
}

TEST(MultipartReader, ReadsEverySplitAlike) {
  const std::string field = "Content-Disposition: form-data; name=\"note\"";
  // Two header lines in one string. The break between them is written out here, since part() adds
  // only the breaks after the whole block.
  const std::string doc = "Content-Disposition: form-data; name=\"doc\"; filename=\"f.txt\"\r\nContent-Type: text/plain";
  // The file content of the first case is full of near misses: a line break before "--c", and
  // "--b" after a carriage return without its line feed. A reader that holds such bytes back as a
  // possible boundary has to hand them on unchanged once they turn out to be content.
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {part(field, "hi") + part(doc, "A\r\nB\r\n--c--b\r--b") + "--b--",
       "field note=hi\nfile doc [f.txt] [text/plain] A\r\nB\r\n--c--b\r--b|end\n"},
      // A preamble, padding after a boundary, an epilogue; header names in any case.
      {"preamble\r\n--b  \t\r\ncontent-disposition: Form-Data; NAME=x\r\n\r\n1\r\n--b--\r\nepilogue --b",
       "field x=1\n"},
      // Two files in one field, in arrival order; an empty file name is still a file.
      {part("Content-Disposition: form-data; name=f; filename=\"a.bin\"", "one") +
           part("Content-Disposition: form-data; name=f; filename=\"\"", "") + "--b--",
       "file f [a.bin] [] one|end\nfile f [] [] |end\n"},
      // Quoted names keep escaped quotes; a folded header line continues the one before.
      {part("Content-Disposition: form-data;\r\n name=\"q\\\"n\"; filename=\"a\\\\b.txt\"\r\n"
            "Content-Type: Text/Plain; Charset=\"UTF-8\"",
            "x") +
           "--b--",
       "file q\"n [a\\b.txt] [text/plain; charset=utf-8] x|end\n"},
      {part(field, "") + "--b--", "field note=\n"},
      {part("Content-Disposition: form-data; name=t; filename=t.bin\r\nContent-Type: not a type", "z") + "--b--",
       "file t [t.bin] [] z|end\n"},
      // Refusals.
      {part(field, "hi"), "error: the multipart body ends before its closing boundary"},
      {"", "error: the multipart body ends before its closing boundary"},
      {"--c\r\n" + field + "\r\n\r\nhi\r\n--c--", "error: the multipart body ends before its closing boundary"},
      {part("Content-Type: text/plain", "x") + "--b--", "error: a multipart part has no Content-Disposition header"},
      {part("Content-Disposition: form-data; filename=a", "x") + "--b--", "error: a multipart part has no field name"},
      {part("Content-Disposition: attachment; name=a", "x") + "--b--", "error: a multipart part is not form-data"},
      {part("Content-Disposition: form-data; name=\"a", "x") + "--b--",
       "error: a multipart part has a malformed Content-Disposition header"},
      {part("no colon here", "x") + "--b--", "error: a multipart part header line is malformed"},
      {"--b x\r\n" + field + "\r\n\r\nhi\r\n--b--",
       "error: a multipart boundary is followed by other bytes than a line break"},
      {part(field, "hi") + "--bad\r\n", "error: a multipart boundary is followed by other bytes than a line break"},
  };
  for (const auto& c : cases) {
    // A wrong result ends the test at the first bad split. Otherwise one fault would be printed
    // once for nearly every cut of the body.
    for (const auto& pieces : splits(c.body))
      ASSERT_EQ(read_multipart("b", pieces), c.expected) << c.body << " in " << pieces.size() << " pieces";
  }
}

// Each limit is tried at its value, which must pass, and one above it, which must be refused:
// 32768 preamble bytes, 32 header lines and 65536 bytes of header block.
TEST(MultipartReader, AppliesItsLimitsExactly) {
  const std::string field = "Content-Disposition: form-data; name=n";
  const std::string tail = "\r\n\r\nv\r\n--b--";
  // The Content-Disposition line counts as the first, so the loop starts at 1 and adds n - 1 more:
  // with_lines(32) ends at X-31.
  auto with_lines = [&](size_t n) {
    std::string h = field;
    for (size_t i = 1; i < n; ++i) h += "\r\nX-" + std::to_string(i) + ": v";
    return "--b\r\n" + h + tail;
  };
  // The header block counts its lines with their line breaks and the empty line.
  auto with_block = [&](size_t bytes) {
    // The bytes that are not filler: 38 for the field line, 2 for its break, 3 for "X: ", 2 for
    // the break of that line and 2 for the empty line, 47 together. The last four stand at the
    // start of tail. A block of 65536 bytes thus gets 65489 letters. Fewer than 47 bytes cannot be
    // asked for, as the unsigned subtraction would wrap.
    const size_t fixed = field.size() + 2 + std::string("X: ").size() + 2 + 2;
    return "--b\r\n" + field + "\r\nX: " + std::string(bytes - fixed, 'a') + tail;
  };
  // The line break before the first boundary is not counted as preamble. The body of 40000 letters
  // has no boundary at all and must fail for its size, not for the missing end, so the limit is
  // applied while the bytes are still arriving.
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {std::string(32768, 'p') + "\r\n--b\r\n" + field + tail, "field n=v\n"},
      {std::string(32769, 'p') + "\r\n--b\r\n" + field + tail, "error: the multipart preamble exceeds 32768 bytes"},
      {std::string(40000, 'p'), "error: the multipart preamble exceeds 32768 bytes"},
      {with_lines(32), "field n=v\n"},
      {with_lines(33), "error: a multipart part has more than 32 header lines"},
      {with_block(65536), "field n=v\n"},
      {with_block(65537), "error: a multipart part header block exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    // Cutting a view copies nothing, so the pieces stay valid as long as the case does. Cutting
    // the string itself would give temporaries, and the stored views would dangle.
    const std::string_view body = c.body;
    // Whole, and in pieces of every size the network might give.
    for (size_t step : {body.size() + 1, size_t{1}, size_t{7}, size_t{4096}}) {
      std::vector<std::string_view> pieces;
      // A step of size + 1 runs this loop once and gives the whole body as one piece. Trying every
      // cut, as splits() does, would mean more than 65000 passes over the largest bodies.
      for (size_t i = 0; i < body.size(); i += step) pieces.push_back(body.substr(i, step));
      EXPECT_EQ(read_multipart("b", pieces), c.expected) << body.size() << " bytes in pieces of " << step;
    }
  }
}

// A boundary may have 1 to 70 characters, so 70 is accepted and 71 refused. The parameter name
// matches in any case, and a quoted value may hold spaces and semicolons, which end or break an
// unquoted one.
TEST(MultipartReader, BoundaryAndTypeTexts) {
  EXPECT_EQ(*multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(*multipart_boundary("Multipart/Form-Data; charset=x; BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_EQ(*multipart_boundary("multipart/form-data; boundary=" + std::string(70, 'x')), std::string(70, 'x'));
  for (const char* bad : {"multipart/form-data", "multipart/form-data; boundary=", "multipart/form-data; b=1",
                          "multipart/form-data; boundary=\"open"})
    EXPECT_FALSE(multipart_boundary(bad)) << bad;
  EXPECT_FALSE(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'x')));

  // An empty result means that the text is not a valid type. Type, subtype and parameter names
  // become lower case, and so does the charset value, but other values such as z=Q keep their
  // case. Quotes stay where the value needs them, as for "b c".
  const struct {
    const char* in;
    const char* out;
  } types[] = {
      {"text/plain", "text/plain"},
      {" Image/PNG ", "image/png"},
      {"text/plain;charset=UTF-8", "text/plain; charset=utf-8"},
      {"application/x-thing; A=\"b c\"; z=Q", "application/x-thing; a=\"b c\"; z=Q"},
      {"text/plain; x=\"a\\\"b\"", "text/plain; x=\"a\\\"b\""},
      {"text", ""},
      {"text/", ""},
      {"te xt/plain", ""},
      {"text/plain; charset", ""},
      {"text/plain; a=b c", ""},
      {"", ""},
  };
  for (const auto& t : types) EXPECT_EQ(normal_mime_type(t.in), t.out) << t.in;
}

// ---- temporary upload files -----------------------------------------------------------

// A private TMPDIR for the test, so what is left behind shows.
class UploadTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/qx-form-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    const char* old = std::getenv("TMPDIR");
    // Copied into a string before setenv runs, since changing the variable may invalidate the
    // pointer getenv returned.
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    // The temporary directory is one level below the root. Upload directories can then lie beside
    // it without being counted by temp_entries().
    fs::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    // A variable that was not set before is removed again and not set to an empty text, which
    // programs may treat differently.
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  size_t temp_entries() const {
    // Counts the direct children only, so one upload directory counts as one entry however many
    // files it holds.
    return static_cast<size_t>(std::distance(fs::directory_iterator(root_ / "tmp"), fs::directory_iterator()));
  }

  fs::path root_;
  // Empty when TMPDIR was not set before the test.
  std::optional<std::string> old_tmpdir_;
};

TEST_F(UploadTemp, PrivateDirectoryRandomNamesRemovedWithTheLastHolder) {
  std::string a_path, file_path;
  {
    auto dir = UploadTempDir::create();
    ASSERT_TRUE(dir) << dir.error();
    auto other = UploadTempDir::create();
    ASSERT_TRUE(other);
    EXPECT_NE((*dir)->path(), (*other)->path());
    struct stat st{};
    ASSERT_EQ(::stat((*dir)->path().c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same number. What is left must grant
    // the owner alone any access.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto f = (*dir)->new_file();
    auto g = (*dir)->new_file();
    ASSERT_TRUE(f && g);
    ::close(f->fd);
    ::close(g->fd);
    // 32 hexadecimal digits stand for 16 bytes. The name holds nothing that came from a client.
    EXPECT_EQ(f->name.size(), 32u);
    EXPECT_EQ(f->name.find_first_not_of("0123456789abcdef"), std::string::npos) << f->name;
    EXPECT_NE(f->name, g->name);
    ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second reference is taken before the first is dropped, so the directory must survive the
    // reset. The count of two below is this directory and the one of `other`; both go when the
    // block ends and the last references are destroyed.
    std::shared_ptr<UploadTempDir> held = *dir;
    dir->reset();
    EXPECT_TRUE(fs::exists(f->path)) << "a holder is left";
    EXPECT_EQ(temp_entries(), 2u);
  }
  EXPECT_EQ(temp_entries(), 0u);
}

// A body source of fixed pieces, as the connection would give them.
class PiecesBody final : public RequestBodySource {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<Result<std::string_view>> next() override {
    // An empty view means the end of the body. No piece may therefore be empty, or the reader
    // would stop before the rest.
    if (i_ == pieces_.size()) co_return std::string_view();
    // The returned view points into pieces_, which does not change after construction, so it stays
    // valid while the reader works on it.
    const std::string& p = pieces_[i_++];
    // The marker must be a piece of its own, as the comparison is with the whole piece. It stands
    // for a connection lost in the middle of the body.
    if (p == "<gone>") co_return err(std::string("the request body could not be read: end of stream"));
    co_return std::string_view(p);
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
};

Result<void> read_form(std::vector<std::string> pieces, const std::string& content_type, const WebLimits& limits,
                       const std::string& upload_dir, WebRequestData& d) {
  // Runs the coroutine to its end on a context of its own, so the tests can call it like a plain
  // function. Nothing is read before run(), which returns when no work is left. By then the future
  // is ready and get() does not wait. An exception from the coroutine would come out of get(). The
  // body source lives on this stack frame, which outlasts the run.
  asio::io_context io;
  PiecesBody body(std::move(pieces));
  std::future<Result<void>> done =
      asio::co_spawn(io, read_form_body(&body, content_type, limits, upload_dir, d), asio::use_future);
  io.run();
  return done.get();
}

std::vector<std::string> in_pieces(const std::string& body, size_t step) {
  std::vector<std::string> out;
  // The last piece may be shorter: 10 bytes in steps of 4 give 4, 4 and 2. An empty body gives no
  // pieces and so never an empty one, which PiecesBody would take for the end. The step must not
  // be 0, or the loop would not advance.
  for (size_t i = 0; i < body.size(); i += step) out.push_back(body.substr(i, step));
  return out;
}

std::string file_part(const std::string& field, const std::string& name, const std::string& content) {
  return "--b\r\nContent-Disposition: form-data; name=\"" + field + "\"" +
         (name == "<none>" ? std::string("; filename=\"\"") : "; filename=\"" + name + "\"") +
         "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
}

// The boundary has to match the one that part() and file_part() write.
const std::string kMultipart = "multipart/form-data; boundary=b";

TEST_F(UploadTemp, FormBodyWithinTheLimits) {
  WebLimits limits;
  // Well above the file limit, so that the file of 5000 bytes fails for its own size and not for
  // the size of the body around it.
  limits.request_body_limit = 8192;
  limits.upload_file_limit = 1024;
  const std::string at_limit(1024, 'x');
  // Every failure but the file size shares one opening text that names the body limit, even when
  // the limit was not the cause. The 9000 bytes behind the closing boundary show that the epilogue
  // counts toward the body too. A file without a name is called `upload` in the message.
  const struct {
    std::string content_type;
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {kMultipart, file_part("doc", "ok.bin", at_limit) + "--b--", ""},
      {kMultipart, file_part("doc", "big.bin", at_limit + "y") + "--b--",
       "Web upload file `big.bin` has a size of 1025 bytes, exceeding the 1024-byte limit"},
      // Counted on past the limit: the message gives the real size.
      {kMultipart, file_part("doc", "<none>", std::string(5000, 'z')) + "--b--",
       "Web upload file `upload` has a size of 5000 bytes, exceeding the 1024-byte limit"},
      {kMultipart, file_part("doc", "a.bin", "1") + "--b--" + std::string(9000, 'e'),
       "Web request body parsing failed or exceeded the 8192-byte limit: the body is larger than the limit"},
      {"application/x-www-form-urlencoded", "a=" + std::string(9000, 'v'),
       "Web request body parsing failed or exceeded the 8192-byte limit: the body is larger than the limit"},
      {"multipart/form-data", "--b--",
       "Web request body parsing failed or exceeded the 8192-byte limit: the multipart Content-Type has no boundary"},
      {kMultipart, file_part("doc", "a.bin", "1"),
       "Web request body parsing failed or exceeded the 8192-byte limit: "
       "the multipart body ends before its closing boundary"},
      {kMultipart, file_part("doc", "a.bin", "1") + "<gone>",
       "Web request body parsing failed or exceeded the 8192-byte limit: "
       "the request body could not be read: end of stream"},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{100}, size_t{4096}}) {
      // A new object for each run. The accepted case keeps its temporary files as long as this
      // object lives, so they are counted only after the loop over the steps.
      WebRequestData d;
      std::vector<std::string> pieces = in_pieces(c.body, step);
      const size_t gone = c.body.find("<gone>");
      // Steps of 1 would break the marker into letters, and larger steps would glue it to the
      // content. Such a case is always given as two pieces, whatever the step.
      if (gone != std::string::npos) pieces = {c.body.substr(0, gone), "<gone>"};
      Result<void> r = read_form(pieces, c.content_type, limits, (root_ / "up").string(), d);
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(d.files.size(), 1u);
        const UploadedFile& f = d.files[0];
        EXPECT_EQ(f.size, 1024u);
        EXPECT_EQ(f.file_name, "ok.bin");
        EXPECT_EQ(f.content_type, "application/octet-stream");
        EXPECT_EQ(fs::file_size(f.temp_path), 1024u);
        // The file is to keep its random temporary name in the upload directory, and the client's
        // name has no part in the path.
        EXPECT_EQ(f.target_path, (root_ / "up" / fs::path(f.temp_path).filename()).string());
        EXPECT_FALSE(fs::exists(root_ / "up")) << "nothing is made in the upload directory yet";
      } else {
        ASSERT_FALSE(r) << c.body.substr(0, 60);
        // The text must not depend on the pieces. A reader that stopped at the first byte too many
        // would report 1025 bytes for the file of 5000.
        EXPECT_EQ(r.error(), c.error) << "pieces of " << step;
      }
    }
    EXPECT_EQ(temp_entries(), 0u) << "temporary files left after " << c.error;
  }
}

TEST_F(UploadTemp, JobCopiesUploadsIntoTheUploadDirectory) {
  WebLimits limits;
  std::string binary;
  // 7919 is odd, so any 256 bytes in a row hold each byte value once, line breaks and zeros
  // included. The largest product is about 554 million and fits an int.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) % 256);
  // Two files share the field "doc" and carry names with path parts, "other" has an empty file,
  // and "note" is a plain field that must not appear among the files.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=note\r\n\r\nhi\r\n" +
                           file_part("doc", "../../x", binary) + file_part("doc", "/etc/passwd", "second") +
                           file_part("other", "c.txt", "") + "--b--\r\n";
  // None of the three levels exists yet, so saving has to create the parents as well.
  const fs::path up = root_ / "site" / "deep" / "temp";
  WebRequestData d;
  // The directory is given with a slash at its end, and the files must still land directly in it.
  Result<void> r = read_form(in_pieces(body, 4096), kMultipart, limits, up.string() + "/", d);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(d.form_fields, (Fields{{"note", {"hi"}}}));
  ASSERT_EQ(d.files.size(), 3u);
  // Up to here the content lies in the temporary directory. This call makes the copies and returns
  // a map from field name to an array of files, an array even where a field has just one.
  Result<Value> files = save_uploads(d);
  ASSERT_TRUE(files) << files.error();
  // The references below point into `files`, which must stay alive and unchanged while they are
  // used.
  const ObjectMap& map = files->as_object();
  ASSERT_EQ(map.size(), 2u);
  const auto& docs = map.find("doc")->as_array().items;
  ASSERT_EQ(docs.size(), 2u);
  const ObjectMap& first = docs[0].as_object();
  // The client's name is kept word for word, but as information only. The saved path is checked
  // separately and lies in the upload directory.
  EXPECT_EQ(first.find("filename")->as_string(), "../../x");
  EXPECT_EQ(first.find("size")->as_int(), 70000);
  EXPECT_EQ(first.find("type")->as_string(), "application/octet-stream");
  EXPECT_EQ(first.find("name")->as_string(), "doc");
  const std::string saved(first.find("path")->as_string());
  EXPECT_EQ(fs::path(saved).parent_path(), up);
  EXPECT_EQ(first.find("file")->kind(), Kind::Fs);
  std::ifstream in(saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), binary);
  EXPECT_EQ(docs[1].as_object().find("filename")->as_string(), "/etc/passwd");
  EXPECT_EQ(map.find("other")->as_array().items[0].as_object().find("size")->as_int(), 0);
  // Only the upload directory got files, under their own names.
  EXPECT_EQ(std::distance(fs::directory_iterator(up), fs::directory_iterator()), 3);
  // This is where the name "../../x" would lead if it were joined to the upload directory
  // site/deep/temp.
  EXPECT_FALSE(fs::exists(root_ / "site" / "x"));
  // Drops the last holder of the temporary directory, which removes it. The saved files are
  // separate copies and remain.
  d = WebRequestData();
  EXPECT_EQ(temp_entries(), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(up), fs::directory_iterator()), 3) << "saved files stay";
}

TEST_F(UploadTemp, NoFilesNoUploadDirectoryAndCopyFailuresNamed) {
  WebRequestData none;
  ASSERT_TRUE(save_uploads(none));
  // The one entry is the "tmp" directory from SetUp: saving nothing succeeds and creates nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);

  // The stream is a temporary and closes at the end of the statement, so the file exists before it
  // is used as a parent directory.
  std::ofstream(root_ / "plain") << "a file where the directory should be";
  WebRequestData d;
  // Reading succeeds although the upload directory can never be created, because the directory is
  // first touched when the files are saved.
  Result<void> r =
      read_form({file_part("f", "a", "x") + "--b--"}, kMultipart, WebLimits{}, (root_ / "plain" / "up").string(), d);
  ASSERT_TRUE(r) << r.error();
  Result<Value> files = save_uploads(d);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Failed to create upload temporary directory `" + (root_ / "plain" / "up").string() +
                               "`: Not a directory");
  // A directory now stands at the very path where the file should go, so this time the copy itself
  // fails. The same request data is saved again, which shows that the first failure left the
  // temporary file in place.
  fs::create_directories(root_ / "up" / fs::path(d.files[0].temp_path).filename());
  d.files[0].target_path = (root_ / "up" / fs::path(d.files[0].temp_path).filename()).string();
  files = save_uploads(d);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Failed to save uploaded file to `" + d.files[0].target_path + "`: Is a directory");
}

}  // namespace
}  // namespace qx
