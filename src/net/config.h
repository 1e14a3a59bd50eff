#pragma once
// Network settings, the error texts every network operation shares, and the
// readers of script configuration objects.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "value/result.h"
#include "value/value.h"

namespace qx {

struct NetConfig {
  uint64_t event_queue = 4096;
  uint64_t connection_limit = 4096;
  uint64_t message_limit = 1048576;
  uint64_t write_queue = 1024;
  uint64_t idle_ttl_ms = 0;  // 0: no idle limit
};

// Read once per process; a bad variable is kept as the permanent error.
Result<NetConfig> load_net_config();
const Result<NetConfig>& net_config();
Result<NetConfig> net_config_snapshot();
Result<uint64_t> net_message_limit();

// ---- error texts --------------------------------------------------------------
std::string describe_io_error(const boost::system::error_code& ec);
std::string listen_error(std::string_view kind, std::string_view address, const boost::system::error_code& ec);
std::string connect_error(std::string_view kind, std::string_view address, const boost::system::error_code& ec);
std::string prefixed_error(std::string_view prefix, const boost::system::error_code& ec);
std::string closed_error(std::string_view name, std::string_view what);
std::string write_queue_full_error(std::string_view name);
std::string message_too_large_error(std::string_view name, uint64_t size, uint64_t limit);
std::string event_queue_full_error(std::string_view name);

// ---- configuration objects ------------------------------------------------------
std::optional<Value> object_field(const Value& config, std::string_view key);
int64_t object_field_int(const Value& config, std::string_view key);
std::vector<Value> object_field_items(const Value& config, std::string_view key);
// The key's text when not empty, else `message` as the error.
Result<std::string> object_field_string(const Value& config, std::string_view key, std::string_view message);
std::string object_field_string_or(const Value& config, std::string_view key, std::string_view fallback);
// The "port" key, 0 to 65535.
Result<uint16_t> config_port(const Value& config);
Value array_value(std::vector<Value> items);

}  // namespace qx
