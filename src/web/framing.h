#pragma once
// The rules an HTTP/1.1 request head must keep before anything of it is
// routed: how its body is framed and which host it names. A head that breaks
// them is answered and the connection closed, so bytes after it are never
// read as a request of their own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

enum class HeadVerdict {
  Ok,
  BadRequest,      // 400: framing or host that cannot be trusted
  NotImplemented,  // 501: a transfer coding the server does not apply
};

// A header text without the blanks and tabs around it (HTTP's optional white space).
std::string_view trim_ows(std::string_view s);
// Whether a text is an HTTP token (a header name, a coding, a media type part).
bool is_header_token(std::string_view s);

// The Transfer-Encoding lines of a request (in order) beside whether it has
// a Content-Length, for protocol version `version` (10, 11).
HeadVerdict transfer_encoding_verdict(const std::vector<std::string_view>& lines, bool has_length,
                                      unsigned version);

// Whether a Host value is a host with an optional port (empty passes: a
// target without authority sends it so).
bool valid_host_value(std::string_view value);

// The authority of an absolute-form target ("http://host:port/path"),
// nothing for any other form; an empty text when the authority is missing
// or not a host.
std::optional<std::string> absolute_target_authority(std::string_view target);

// The host rules: one Host line, required from HTTP/1.1 on, a valid value;
// an absolute-form target's own authority must be valid.
HeadVerdict host_verdict(const std::vector<std::string_view>& hosts, std::string_view target, unsigned version);

}  // namespace qx
