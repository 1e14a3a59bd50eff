// The pipe settings and the bounded buffer between a reader thread and the script.
#include "libs/process/process_pipe.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "task/env_overrides.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

// The variable in the process environment stays malformed throughout. Once an override exists, the
// override is read in its place, so the same call succeeds with 7.
TEST(ProcessPipeConfig, AValueThatIsNotUtf8IsNamedUnlessOverridden) {
  ::setenv("QXT_PIPE_BAD", "1\xFF", 1);
  Result<std::optional<uint64_t>> r = read_pipe_setting("QXT_PIPE_BAD");
  ASSERT_FALSE(r.ok());
  // The message has to be valid UTF-8 itself, so the stray byte 0xFF appears in it as the
  // replacement character.
  EXPECT_EQ(r.error(), "failed to read QXT_PIPE_BAD: environment variable was not valid unicode: \"1\xEF\xBF\xBD\"");
  ASSERT_TRUE(env_override_write("QXT_PIPE_BAD", EnvOverride("7")).ok());
  r = read_pipe_setting("QXT_PIPE_BAD");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::optional<uint64_t>(7));
  ::unsetenv("QXT_PIPE_BAD");
}

TEST(ProcessPipeConfig, SettingTexts) {
  struct Row {
    const char* text;
    std::optional<uint64_t> value;  // nothing: the non-negative-integer message
  };
  // The accepted form is digits with an optional leading plus, up to the largest 64-bit value.
  // 18446744073709551615 passes and one more is refused rather than wrapped to 0. Spaces on either
  // side are not trimmed.
  const Row rows[] = {
      {"0", 0},       {"12", 12},       {"+12", 12},       {"18446744073709551615", UINT64_MAX},
      {"5 ", {}},     {" 5", {}},       {"", {}},          {"+", {}},
      {"-1", {}},     {"1e3", {}},      {"18446744073709551616", {}}, {"0x10", {}},
  };
  for (const Row& r : rows) {
    Result<uint64_t> got = parse_pipe_setting("QX_X", r.text);
    if (r.value) {
      ASSERT_TRUE(got.ok()) << r.text;
      EXPECT_EQ(got.value(), *r.value) << r.text;
    } else {
      ASSERT_FALSE(got.ok()) << r.text;
      EXPECT_EQ(got.error(), "QX_X must be a non-negative integer") << r.text;
    }
  }
}

TEST(ProcessPipeConfig, FromEnvironmentInOrderThenValidated) {
  struct Row {
    const char* limit;
    const char* chunk;
    const char* timeout;
    const char* expected;  // "limit/chunk/timeout" or the message
  };
  // Parsing goes limit, chunk, time-out and stops at the first bad text, so `5 ` is named before
  // `x`. Ranges are checked only once all three have parsed, again with the limit first. A limit
  // of 10 with no chunk set fails against the default chunk of 8192, while a chunk equal to the
  // limit is accepted.
  const Row rows[] = {
      {nullptr, nullptr, nullptr, "1048576/8192/100"},
      {"100", "10", "0", "100/10/0"},
      {"5 ", "x", nullptr, "QX_PROCESS_PIPE_LIMIT must be a non-negative integer"},
      {"10", "x", "y", "QX_PROCESS_PIPE_READ_CHUNK must be a non-negative integer"},
      {nullptr, nullptr, "-1", "QX_PROCESS_PIPE_TIMEOUT_MS must be a non-negative integer"},
      {"0", "0", nullptr, "QX_PROCESS_PIPE_LIMIT must be greater than 0"},
      {"10", "0", nullptr, "QX_PROCESS_PIPE_READ_CHUNK must be greater than 0"},
      {"10", nullptr, nullptr, "QX_PROCESS_PIPE_READ_CHUNK cannot be greater than QX_PROCESS_PIPE_LIMIT"},
      {"10", "10", nullptr, "10/10/100"},
  };
  const char* names[] = {"QX_PROCESS_PIPE_LIMIT", "QX_PROCESS_PIPE_READ_CHUNK", "QX_PROCESS_PIPE_TIMEOUT_MS"};
  for (const Row& r : rows) {
    const char* values[] = {r.limit, r.chunk, r.timeout};
    // A null is written as an override without a value, so nothing set by the previous row carries
    // over.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(env_override_write(names[i], values[i] ? EnvOverride(values[i]) : EnvOverride()).ok());
    Result<ProcessPipeConfig> c = ProcessPipeConfig::from_env();
    const std::string got = c ? std::to_string(c.value().limit) + "/" + std::to_string(c.value().read_chunk) + "/" +
                                    std::to_string(c.value().timeout_ms)
                              : c.error();
    EXPECT_EQ(got, r.expected);
  }
  for (const char* n : names) ASSERT_TRUE(env_override_write(n, EnvOverride()).ok());
}

// No thread or descriptor is involved: the tests play the writer by calling append_output
// themselves, which makes the order of bytes and reads exact.
PipeReader reader_of(std::shared_ptr<ProcessPipe> pipe, uint64_t limit, uint64_t chunk, uint64_t timeout_ms) {
  return PipeReader{std::move(pipe), limit, chunk, timeout_ms, PipeStream::Stdout};
}

// Keeps the empty text, shown as `text: `, apart from no text at all, shown as `nothing`; the
// tests below depend on that difference.
std::string shown(const Result<std::optional<std::string>>& r) {
  if (!r) return "error: " + r.error();
  return r.value() ? "text: " + *r.value() : "nothing";
}

TEST(ProcessPipe, ChunksThenTheEndOnce) {
  auto pipe = std::make_shared<ProcessPipe>();
  const PipeReader r = reader_of(pipe, 100, 4, 0);
  // Ten bytes with a read chunk of 4: the first read takes `abcd`, the second `efgh`, and the
  // remaining `ij` joins the later `kl` in one read. Chunks are cut from the unread bytes, not
  // along the writes.
  pipe->append_output(PipeStream::Stdout, "abcdefghij", 10, 100);
  EXPECT_EQ(shown(pipe->read(r)), "text: abcd");
  pipe->append_output(PipeStream::Stdout, "kl", 2, 100);
  pipe->mark_closed();
  EXPECT_EQ(shown(pipe->read(r)), "text: efgh");
  EXPECT_EQ(shown(pipe->read(r)), "text: ijkl");
  EXPECT_EQ(shown(pipe->read(r)), "nothing");
  const ProcessPipe::Info i = pipe->info();
  // Counts the bytes that arrived, 10 and 2, whether or not they have been read.
  EXPECT_EQ(i.total_read, 12u);
  EXPECT_TRUE(i.closed);
  EXPECT_EQ(i.available, 0u);
}

TEST(ProcessPipe, AStreamWithoutOutputGivesTheEmptyTextOnce) {
  auto pipe = std::make_shared<ProcessPipe>();
  const PipeReader r = reader_of(pipe, 100, 4, 0);
  EXPECT_EQ(shown(pipe->read(r)), "nothing");  // open and silent
  pipe->mark_closed();
  // A closed stream that never had output yields one empty text, so a script can tell its end from
  // a silent open stream. The stream in the test before this one gave text and gets no such extra
  // answer.
  EXPECT_EQ(shown(pipe->read(r)), "text: ");
  EXPECT_EQ(shown(pipe->read(r)), "nothing");
}

TEST(ProcessPipe, OverflowFailsEveryLaterReadAndKeepsCounting) {
  auto pipe = std::make_shared<ProcessPipe>();
  const PipeReader r = reader_of(pipe, 10, 4, 0);
  pipe->append_output(PipeStream::Stdout, "1234", 4, 10);
  pipe->append_output(PipeStream::Stdout, "5678", 4, 10);
  // 4 and 4 make 8, which fits in 10; adding 3 would exceed it.
  pipe->append_output(PipeStream::Stdout, "abc", 3, 10);  // 11 unread bytes
  const std::string message = "error: process stdout unread output exceeds the QX_PROCESS_PIPE_LIMIT limit of 10 bytes";
  EXPECT_EQ(shown(pipe->read(r)), message);
  pipe->append_output(PipeStream::Stdout, "z", 1, 10);
  EXPECT_EQ(shown(pipe->read(r)), message);
  const ProcessPipe::Info i = pipe->info();
  EXPECT_TRUE(i.overflow);
  EXPECT_EQ(i.total_read, 11u);  // bytes after the error are dropped uncounted
  // The piece that overflowed is counted in the total but not stored, so the 8 earlier bytes
  // remain, though reads now answer with the error.
  EXPECT_EQ(i.available, 8u);
}

TEST(ProcessPipe, ReadsWaitForOutputUpToTheirTimeOut) {
  auto pipe = std::make_shared<ProcessPipe>();
  const auto t0 = std::chrono::steady_clock::now();
  // The pipe is open and silent, so the read has to use up its whole 50 ms before it answers.
  EXPECT_EQ(shown(pipe->read(reader_of(pipe, 100, 8, 50))), "nothing");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  // A writer arriving during the wait ends it early.
  std::thread writer([pipe] {
    std::this_thread::sleep_for(20ms);
    pipe->append_output(PipeStream::Stdout, "late", 4, 100);
  });
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(pipe->read(reader_of(pipe, 100, 8, 10000))), "text: late");
  // The text is due after about 20 ms. 5 seconds leaves room for a slow machine and is still well
  // short of the 10 second time-out, so passing means the writer woke the read.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
  writer.join();

  // An extreme time-out neither overflows the clock nor fails.
  pipe->mark_closed();
  // The stream already gave its text, so its end is `nothing` and not the empty text.
  EXPECT_EQ(shown(pipe->read(reader_of(pipe, 100, 8, UINT64_MAX))), "nothing");
}

TEST(ProcessPipe, ReaderThreadDrainsADescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ProcessPipeConfig config;
  // Seven bytes in chunks of 3 arrive as `a\r\n`, `b\nc` and a lone 0xC3, the first byte of a
  // two-byte character whose second byte never comes.
  config.read_chunk = 3;
  // Long enough that a read without text means the end of the stream, not a reader thread that was
  // slow to start.
  config.timeout_ms = 2000;
  // The reader takes over the read end, which the test does not close. Closing the write end
  // further down is what lets the thread see the end of the stream.
  PipeReader r = start_pipe_reader(fds[0], config, PipeStream::Stderr);
  ASSERT_EQ(::write(fds[1], "a\r\nb\nc\xC3", 7), 7);
  ::close(fds[1]);
  std::string all;
  for (;;) {
    Result<std::optional<std::string>> got = r.pipe->read(r);
    ASSERT_TRUE(got.ok());
    if (!got.value()) break;
    all += *got.value();
  }
  // A character cut at a chunk boundary is replaced.
  EXPECT_EQ(all, "a\r\nb\nc\xEF\xBF\xBD");
  EXPECT_TRUE(r.pipe->info().closed);
  // The limit was not set on the config, so the default of 1048576 shows. The total counts the 7
  // raw bytes, not the longer text after replacement.
  EXPECT_EQ(pipe_info(&r).to_string(),
            "{\"kind\":\"stderr\",\"available\":0,\"closed\":true,\"overflow\":false,\"total_read\":7,\"limit\":1048576,"
            "\"read_chunk\":3,\"timeout_ms\":2000}");
}

TEST(ProcessPipe, LinesOfARead) {
  struct Row {
    const char* text;
    const char* lines;
  };
  // A line break ends a line rather than starting another: `a\n` is one line, and `\r\n` alone is
  // one empty line. The carriage return goes with the break.
  const Row rows[] = {
      {"a\r\nb", "[\"a\",\"b\"]"}, {"a\n", "[\"a\"]"}, {"a\n\nb\n", "[\"a\",\"\",\"b\"]"}, {"\r\n", "[\"\"]"},
  };
  for (const Row& row : rows) {
    auto pipe = std::make_shared<ProcessPipe>();
    const PipeReader r = reader_of(pipe, 100, 100, 0);
    pipe->append_output(PipeStream::Stdout, row.text, std::char_traits<char>::length(row.text), 100);
    Result<Value> got = read_pipe_lines(&r);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().to_string(), row.lines) << row.text;
  }
  auto pipe = std::make_shared<ProcessPipe>();
  const PipeReader r = reader_of(pipe, 100, 100, 0);
  pipe->mark_closed();
  EXPECT_EQ(read_pipe_lines(&r).value().to_string(), "[]");  // the empty text
  // The empty text was handed out by the read just above, so this one has nothing left. A null
  // reader answers in the same way.
  EXPECT_TRUE(read_pipe_lines(&r).value().is(Kind::Empty));
  EXPECT_TRUE(read_pipe_lines(nullptr).value().is(Kind::Empty));
}

}  // namespace
}  // namespace qx
