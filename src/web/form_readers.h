#pragma once
// The two form body readers of dynamic requests, fed the body in pieces as
// it arrives: URL-encoded pairs and multipart/form-data. Neither holds more
// of the body than one pending item (a URL-encoded pair, a part's header
// block, a text field, or a boundary's length of a file part); file parts
// go to a sink as they stream past.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "value/result.h"

namespace qx {

// Form fields: one entry per name, its values in arrival order, names in
// the order they first came.
class FormFields {
 public:
  void add(std::string name, std::string value);
  const std::vector<std::pair<std::string, std::vector<std::string>>>& entries() const { return entries_; }
  std::vector<std::pair<std::string, std::vector<std::string>>> take() { return std::move(entries_); }

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
  std::unordered_map<std::string, size_t> index_;
};

class UrlEncodedReader {
 public:
  void feed(std::string_view piece);
  void finish();
  FormFields& fields() { return fields_; }

 private:
  void flush_item();
  std::string item_;
  FormFields fields_;
};

// What the multipart reader finds, in body order.
class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  virtual Result<void> field(std::string name, std::string value) = 0;
  // A part with a file name parameter (possibly empty): its bytes follow.
  virtual Result<void> begin_file(const std::string& name, const std::string& file_name,
                                  const std::string& content_type) = 0;
  virtual Result<void> file_data(std::string_view bytes) = 0;
  virtual Result<void> end_file() = 0;
};

inline constexpr size_t kMultipartPreambleLimit = 32768;
inline constexpr size_t kMultipartHeaderBlockLimit = 65536;
inline constexpr size_t kMultipartHeaderLineLimit = 32;

// The boundary parameter of a multipart Content-Type, or the reason there
// is none usable.
Result<std::string> multipart_boundary(std::string_view content_type);

// A MIME type in its normal text form ("type/subtype; name=value", type,
// subtype and parameter names lower case), or empty when it does not parse.
std::string normal_mime_type(std::string_view text);

class MultipartReader {
 public:
  MultipartReader(std::string_view boundary, MultipartSink& sink);
  // The first failure sticks: every later call returns it again.
  Result<void> feed(std::string_view piece);
  Result<void> finish();

 private:
  enum class State { Preamble, AfterDelimiter, DelimiterLine, Headers, Body, Epilogue };
  Result<void> run();
  Result<void> fail(std::string why);
  Result<void> start_part();
  Result<void> end_part();
  Result<void> part_bytes(std::string_view bytes);

  MultipartSink& sink_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;
  size_t pos_ = 0;
  State state_ = State::Preamble;
  std::optional<std::string> error_;
  uint64_t dropped_ = 0;  // bytes of the buffer's stream already thrown away
  size_t scanned_ = 0;  // bytes after pos_ known to hold no line break
  size_t header_bytes_ = 0;
  size_t header_lines_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool file_part_ = false;
  std::string part_name_;
  std::string text_value_;
};

}  // namespace qx
