#pragma once
// multipart/form-data bodies built here (curl's own form API would pick its
// own boundary and types): the boundary, the parts and the type of a file
// part by its name's extension.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/result.h"
#include "value/value.h"

namespace qx {

// An HTTP token (method names, header names, media type parts).
bool is_http_token(std::string_view s) noexcept;

// Four random 64-bit numbers from the kernel as 16 lower-case hex digits
// each, joined by "-".
std::string multipart_boundary();

// The common type of a file name's extension (without case), else
// "application/octet-stream".
std::string_view mime_type_for_file_name(std::string_view file_name);

// Checks a media type text ("type/subtype" of tokens, optional parameters);
// the reason it is not one otherwise.
Result<void> check_media_type(std::string_view text);

// The whole body for `boundary`. File parts are read now (from the working
// directory of the process for a relative path): "failed to read multipart
// file `{}`: {}"; a given MIME type is checked after the read: "Invalid
// multipart MIME type `{}`: {}".
Result<std::string> build_multipart_body(const std::vector<std::pair<std::string, ReqwestPart>>& parts,
                                         std::string_view boundary);

}  // namespace qx
