#pragma once
// The output pipes of a background child: one reader thread per stream
// drains the pipe into a bounded buffer, so the child never blocks on a full
// pipe while the script is busy; the script takes the output piecewise.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "value/result.h"
#include "value/value.h"

namespace qx {

// Read afresh at every `child` call.
struct ProcessPipeConfig {
  uint64_t limit = 1048576;
  uint64_t read_chunk = 8192;
  uint64_t timeout_ms = 100;

  static Result<ProcessPipeConfig> from_env();
  static Result<void> validate(uint64_t limit, uint64_t read_chunk);
};

// Decimal digits with an optional leading "+", nothing else (no white space,
// no sign, nothing past 64 bits); nothing when the text is not that.
std::optional<uint64_t> parse_plain_count(std::string_view text);
// One setting's text under that rule; else "{name} must be a non-negative integer".
Result<uint64_t> parse_pipe_setting(std::string_view name, std::string_view text);
// One variable through get_env_var: nothing when unset; a value that is not
// UTF-8 fails with "failed to read {name}: ...".
Result<std::optional<uint64_t>> read_pipe_setting(const char* name);

enum class PipeStream { Stdout, Stderr };
const char* stream_name(PipeStream stream) noexcept;

struct PipeReader;

// One stream's state, shared by its reader thread and the Process value.
// std::mutex cannot be poisoned, so the "lock is poisoned" answers of the
// script methods cannot occur here.
class ProcessPipe {
 public:
  void append_output(PipeStream stream, const char* data, size_t size, uint64_t limit);
  void mark_closed();
  void set_error(std::string message);
  // Up to read_chunk bytes, waiting at most the reader's time-out: a text,
  // nothing (no output now, or the stream is done), or the stored error.
  Result<std::optional<std::string>> read(const PipeReader& reader);

  struct Info {
    uint64_t available = 0;
    bool closed = false;
    bool overflow = false;
    uint64_t total_read = 0;
  };
  Info info();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::string buffer_;  // unread bytes start at `head_`
  size_t head_ = 0;
  std::optional<std::string> error_;
  uint64_t total_read_ = 0;
  bool closed_ = false;
  bool overflow_ = false;
  bool empty_reported_ = false;
};

struct PipeReader {
  std::shared_ptr<ProcessPipe> pipe;
  uint64_t limit = 0;
  uint64_t read_chunk = 0;
  uint64_t timeout_ms = 0;
  PipeStream stream = PipeStream::Stdout;
};

// The body of a reader thread ("qx-process-stdout" / "-stderr"); closes `fd` at the end.
void process_output_reader_thread(int fd, std::shared_ptr<ProcessPipe> pipe, uint64_t limit, uint64_t read_chunk,
                                  PipeStream stream);
// A new pipe for `fd` with its reader thread started; a thread that cannot
// start leaves the pipe failed (and the descriptor closed).
PipeReader start_pipe_reader(int fd, const ProcessPipeConfig& config, PipeStream stream);

// The script methods: stdout_read/stderr_read, their _lines forms, `stdout`.
Result<Value> read_pipe_text(const PipeReader* reader);
Result<Value> read_pipe_lines(const PipeReader* reader);
Value pipe_info(const PipeReader* reader);

}  // namespace qx
