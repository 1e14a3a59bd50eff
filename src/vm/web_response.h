#pragma once
// WebResponseControl: the response settings of one web request, written by
// the web-response built-ins and read by the request job once the entry
// script has ended. The job and the request's machine share it on one worker
// thread; `borrow` keeps a second writer out while one call holds it.
#include <cstdint>
#include <optional>
#include <string>

#include "value/ordered_map.h"
#include "value/value.h"

namespace qx {

class WebResponseControl {
 public:
  // Insertion-ordered; setting an existing name replaces its value in place.
  OrderedMap<std::string> headers;
  std::optional<uint16_t> status_code;  // 100..=999 when set
  std::optional<std::string> redirect_location;
  std::optional<std::string> send_file_path;  // resolved, in display form
  BorrowFlag borrow;
};

}  // namespace qx
