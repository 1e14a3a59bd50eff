// Page input of the workspace, process and stream commands: option records
// as JSON text, relative workspace paths and error texts. Every refusal is
// one line of text; the error summary is one line of at most 500 characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/api/production/http_stream.h"
#include "app/api/production/native_commands.h"
#include "app/api/production/workspace.h"
#include "fuzz_support.h"
#include "value/json.h"
#include "value/utf8.h"

namespace {

void one_line(const qx::Result<void, std::string>& r, const char* what) {
  if (!r.ok() && (r.error().empty() || r.error().find('\n') != std::string::npos)) qx::fuzz::fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = qx::json_parse(text); doc.ok()) {
    one_line(qx::check_process_start_options(*doc), "process option refusal");
    one_line(qx::check_http_stream_options(*doc), "stream option refusal");
  }
  const std::string summary = qx::stream_error_summary(text);
  if (summary.empty() || summary.find('\n') != std::string::npos || !qx::utf8_valid(summary))
    qx::fuzz::fail("error summary not one line of text");
  size_t chars = 0;
  for (unsigned char c : summary) chars += (c & 0xc0) != 0x80;
  if (chars > 500) qx::fuzz::fail("error summary over 500 characters");
  // The path rule refuses or names a path below the root, never the outside.
  auto target = qx::resolve_workspace_path("/nonexistent-qx-root", text, false);
  if (target.ok() && !qx::workspace_relative_path("/nonexistent-qx-root", target->path).ok())
    qx::fuzz::fail("a path outside the root");
  return 0;
}
