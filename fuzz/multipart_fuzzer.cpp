// The multipart form reader on outside input. The first byte seeds the
// sizes of the pieces the body is fed in; the first line after it is the
// Content-Type, the rest the body. Fed whole and in pieces, the reader must
// report the same parts and the same outcome; a normalised part type must
// stay as it is when normalised again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "web/form_readers.h"

namespace {

class Log final : public qx::MultipartSink {
 public:
  qx::Result<void> field(std::string name, std::string value) override {
    record('F', name);
    record(':', value);
    return {};
  }
  qx::Result<void> begin_file(const std::string& name, const std::string& file_name,
                              const std::string& content_type) override {
    if (qx::normal_mime_type(content_type) != content_type) qx::fuzz::fail("part type not in normal form");
    record('B', name);
    record(':', file_name);
    return {};
  }
  qx::Result<void> file_data(std::string_view bytes) override {
    if (bytes.empty()) qx::fuzz::fail("empty file data reported");
    file_bytes += bytes.size();
    text.append(bytes.data(), bytes.size());
    return {};
  }
  qx::Result<void> end_file() override {
    text += "E";
    return {};
  }
  std::string text;
  size_t file_bytes = 0;

 private:
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on chains of
  // string concatenations here.
  void record(char tag, const std::string& s) {
    text += tag;
    text += std::to_string(s.size());
    text += ':';
    text += s;
  }
};

std::string run(std::string_view boundary, const std::vector<std::string_view>& pieces, size_t& file_bytes) {
  Log log;
  qx::MultipartReader reader(boundary, log);
  std::string outcome = "ok";
  for (std::string_view p : pieces)
    if (qx::Result<void> fed = reader.feed(p); !fed) {
      outcome = fed.error();
      break;
    }
  if (outcome == "ok")
    if (qx::Result<void> done = reader.finish(); !done) outcome = done.error();
  file_bytes = log.file_bytes;
  return log.text + "|" + outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = text.find('\n');
  const std::string_view content_type = text.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  const std::string normal = qx::normal_mime_type(content_type);
  if (qx::normal_mime_type(normal) != normal) qx::fuzz::fail("normal MIME type changes when normalised again");
  qx::Result<std::string> boundary = qx::multipart_boundary(content_type);
  if (!boundary) return 0;
  if (boundary->empty() || boundary->size() > 70) qx::fuzz::fail("boundary length out of range");

  size_t whole_bytes = 0, piece_bytes = 0;
  const std::string whole = run(*boundary, {body}, whole_bytes);
  std::vector<std::string_view> pieces;
  for (size_t i = 0; i < body.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(body.size() - i, 1 + (seed >> 16) % 97);
    pieces.push_back(body.substr(i, n));
    i += n;
  }
  const std::string split = run(*boundary, pieces, piece_bytes);
  if (whole != split) qx::fuzz::fail("pieces change what the reader reports");
  if (whole_bytes > body.size()) qx::fuzz::fail("more file bytes than body bytes");
  return 0;
}
