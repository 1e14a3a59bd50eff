/*
 * Carries a child's output from its pipe to script reads through a bounded buffer. A detached
 * thread reads the descriptor and appends to a `ProcessPipe`, while script methods take chunks
 * out, waiting on a condition variable until bytes, the end, an error or a deadline arrives. One
 * mutex guards the shared state, and thread and reader each hold a reference to the pipe, so
 * either may finish first. Limits and timeout come from environment settings and are validated
 * before use. Exceeding the limit becomes a lasting error instead of holding up the child.
 */
#include "libs/process/process_pipe.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "libs/process/process_spawn.h"
#include "task/env_overrides.h"
#include "task/settings.h"
#include "value/utf8.h"

namespace qx {
namespace {

// A wait longer than this is as good as unbounded, and now plus it stays
// far inside the monotonic clock's range (about 31 years).
constexpr uint64_t kMaxWaitMs = uint64_t{1} << 40;

// Script integers are signed, so a larger count is held at INT64_MAX instead of turning negative.
Value int_value(uint64_t n) {
  return Value::integer(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n));
}

}  // namespace

// Has three outcomes: an unset variable gives an empty optional, a plain count gives its value,
// and anything else gives an error naming the variable.
Result<std::optional<uint64_t>> read_pipe_setting(const char* name) {
  std::optional<std::string> text = get_env_var(name);
  if (!text) {
    // get_env_var hides a value that is not UTF-8; this group names it.
    const char* raw = env_override_entry(name) ? nullptr : std::getenv(name);
    if (raw && !utf8_valid(raw))
      return err(std::string("failed to read ") + name + ": environment variable was not valid unicode: \"" +
                 utf8_lossy(raw) + "\"");
    return std::optional<uint64_t>();
  }
  QX_TRY(n, parse_pipe_setting(name, *text));
  return std::optional<uint64_t>(n);
}

namespace {

// "a\r\nb\n" gives "a" and "b": a final newline adds no empty line, while an empty line in between
// is kept. One "\r" before the break is dropped.
std::vector<Value> split_lines(std::string_view text) {
  std::vector<Value> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(Value::string(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

const char* stream_name(PipeStream stream) noexcept { return stream == PipeStream::Stdout ? "stdout" : "stderr"; }

// Accepts decimal digits with an optional leading "+": "+42" gives 42, while "", "+", "-1" and "
// 1" give nothing.
std::optional<uint64_t> parse_plain_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    // The built-ins report overflow instead of wrapping, so 18446744073709551616, one more than 64
    // bits hold, is refused.
    if (c < '0' || c > '9' || __builtin_mul_overflow(n, uint64_t{10}, &n) ||
        __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
      return std::nullopt;
  }
  return n;
}

Result<uint64_t> parse_pipe_setting(std::string_view name, std::string_view text) {
  const std::optional<uint64_t> n = parse_plain_count(text);
  if (!n) return err(std::string(name) + " must be a non-negative integer");
  return *n;
}

Result<void> ProcessPipeConfig::validate(uint64_t limit, uint64_t read_chunk) {
  if (limit == 0) return err("QX_PROCESS_PIPE_LIMIT must be greater than 0");
  if (read_chunk == 0) return err("QX_PROCESS_PIPE_READ_CHUNK must be greater than 0");
  // A chunk above the limit could overflow an empty buffer with a single read.
  if (read_chunk > limit) return err("QX_PROCESS_PIPE_READ_CHUNK cannot be greater than QX_PROCESS_PIPE_LIMIT");
  return {};
}

Result<ProcessPipeConfig> ProcessPipeConfig::from_env() {
  ProcessPipeConfig c;
  QX_TRY(limit, read_pipe_setting("QX_PROCESS_PIPE_LIMIT"));
  QX_TRY(chunk, read_pipe_setting("QX_PROCESS_PIPE_READ_CHUNK"));
  QX_TRY(timeout, read_pipe_setting("QX_PROCESS_PIPE_TIMEOUT_MS"));
  // Unset variables keep the defaults of `ProcessPipeConfig`. The check comes after all are
  // applied, because a limit set alone must also fit the default chunk.
  if (limit) c.limit = *limit;
  if (chunk) c.read_chunk = *chunk;
  if (timeout) c.timeout_ms = *timeout;
  QX_TRY_VOID(validate(c.limit, c.read_chunk));
  return c;
}

// ---- ProcessPipe ------------------------------------------------------------------------------

void ProcessPipe::append_output(PipeStream stream, const char* data, size_t size, uint64_t limit) {
  std::lock_guard guard(lock_);
  // After an error the bytes are dropped, but the thread keeps draining so
  // the child never blocks.
  if (error_) return;
  // Stops at the maximum instead of wrapping. The chunk that overflows the buffer is counted too,
  // as this runs before the limit test.
  total_read_ = size > UINT64_MAX - total_read_ ? UINT64_MAX : total_read_ + size;
  // Bytes before `head_` have been read already and do not count towards the limit. With a limit
  // of 10 and 6 unread, 4 more fit and 5 do not.
  const uint64_t available = buffer_.size() - head_;
  if (available + size <= limit) {
    // The read prefix is erased only once it makes up half the buffer, so an erase moves no more
    // bytes than were already consumed: with 100 bytes and `head_` at 50, it moves 50.
    if (head_ > 0 && head_ >= buffer_.size() / 2) {
      buffer_.erase(0, head_);
      head_ = 0;
    }
    buffer_.append(data, size);
  } else {
    // A chunk that does not fit is not stored even in part.
    overflow_ = true;
    error_ = std::string("process ") + stream_name(stream) + " unread output exceeds the QX_PROCESS_PIPE_LIMIT limit of " +
             std::to_string(limit) + " bytes";
  }
  changed_.notify_all();
}

void ProcessPipe::mark_closed() {
  std::lock_guard guard(lock_);
  // Bytes still in the buffer stay readable; `read` looks at this flag only once the buffer is
  // empty.
  closed_ = true;
  changed_.notify_all();
}

void ProcessPipe::set_error(std::string message) {
  std::lock_guard guard(lock_);
  error_ = std::move(message);
  changed_.notify_all();
}

Result<std::optional<std::string>> ProcessPipe::read(const PipeReader& reader) {
  std::unique_lock guard(lock_);
  // Fixed once before the loop, so repeated wake-ups do not lengthen the wait.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(reader.timeout_ms, kMaxWaitMs));
  for (;;) {
    // Comes before the buffer, so after an error unread bytes are no longer handed out and each
    // further read returns the message.
    if (error_) return err(*error_);
    const size_t available = buffer_.size() - head_;
    if (available > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(available, reader.read_chunk));
      std::string bytes = buffer_.substr(head_, n);
      head_ += n;
      if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
      }
      // `bytes` is a private copy, so the conversion runs without the lock and does not hold up
      // the reader thread.
      guard.unlock();
      return std::optional<std::string>(utf8_lossy(bytes));
    }
    if (closed_) {
      // A child that printed nothing gives one empty text first and the empty optional from then
      // on. After real output the end is reported directly.
      if (total_read_ == 0 && !empty_reported_) {
        empty_reported_ = true;
        return std::optional<std::string>(std::string());
      }
      return std::optional<std::string>();
    }
    if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) {
      // One last look: the state may have changed just as the time ran out.
      if (error_ || buffer_.size() > head_ || closed_) continue;
      // A timeout returns the same empty optional as the end of output; the `closed` entry of
      // `pipe_info` tells them apart.
      return std::optional<std::string>();
    }
  }
}

ProcessPipe::Info ProcessPipe::info() {
  // All four values are taken under one lock, so they belong to the same moment.
  std::lock_guard guard(lock_);
  return Info{buffer_.size() - head_, closed_, overflow_, total_read_};
}

// ---- the reader thread ------------------------------------------------------------------------

void process_output_reader_thread(int fd, std::shared_ptr<ProcessPipe> pipe, uint64_t limit, uint64_t read_chunk,
                                  PipeStream stream) {
  const std::string name = std::string("qx-process-") + stream_name(stream);
  set_current_thread_name(name.c_str());
  // A pipe holds far less than a large read chunk: a bigger buffer would only cost memory.
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(read_chunk, uint64_t{1} << 20)));
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // End of file comes when every write end is closed, so a grandchild that inherited the pipe
    // keeps this thread reading after the child exits.
    if (n == 0) {
      pipe->mark_closed();
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      pipe->set_error(std::string("failed to read process ") + stream_name(stream) + ": " + os_error_text(errno));
      break;
    }
    pipe->append_output(stream, buf.data(), static_cast<size_t>(n), limit);
  }
  ::close(fd);
}

PipeReader start_pipe_reader(int fd, const ProcessPipeConfig& config, PipeStream stream) {
  // Ownership of `fd` passes in here: the thread closes it when it finishes, or the handler below
  // does if the thread cannot start.
  PipeReader r{std::make_shared<ProcessPipe>(), config.limit, config.read_chunk, config.timeout_ms, stream};
  try {
    std::thread(process_output_reader_thread, fd, r.pipe, config.limit, config.read_chunk, stream).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    // The reader is still returned; the failure reaches the script at its first read.
    r.pipe->set_error(std::string("failed to start process ") + stream_name(stream) + " reader thread: " +
                      os_error_text(e.code().value()));
  }
  return r;
}

// ---- script methods ---------------------------------------------------------------------------

Result<Value> read_pipe_text(const PipeReader* reader) {
  if (!reader) return Value();
  QX_TRY(text, reader->pipe->read(*reader));
  // An empty text and the default value differ: the first is a result, the second means a timeout
  // or the end.
  return text ? Value::string(*text) : Value();
}

Result<Value> read_pipe_lines(const PipeReader* reader) {
  if (!reader) return Value();
  QX_TRY(text, reader->pipe->read(*reader));
  if (!text) return Value();
  return Value::array(split_lines(*text));
}

Value pipe_info(const PipeReader* reader) {
  if (!reader) return Value();
  const ProcessPipe::Info i = reader->pipe->info();
  ObjectMap m;
  m.reserve(8);
  m.insert("kind", Value::string(stream_name(reader->stream)));
  m.insert("available", int_value(i.available));
  m.insert("closed", Value::boolean(i.closed));
  m.insert("overflow", Value::boolean(i.overflow));
  m.insert("total_read", int_value(i.total_read));
  // These last three come from the reader's own settings, so they show the limits this child was
  // started with.
  m.insert("limit", int_value(reader->limit));
  m.insert("read_chunk", int_value(reader->read_chunk));
  m.insert("timeout_ms", int_value(reader->timeout_ms));
  return Value::object_from_map(std::move(m));
}

}  // namespace qx
