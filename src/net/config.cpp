/*
 * Supplies the rest of the network code with its limits, its error wording and its readers of
 * script configuration objects. The limits come from environment variables, are loaded on first
 * use and then shared through one static result, which holds either the settings or the error. The
 * message builders that take an error code all go through describe_io_error, so one failure reads
 * the same in each. The field readers all start from object_field and differ in what they make of
 * a missing or empty value.
 */
#include "net/config.h"

#include <boost/asio/error.hpp>

#include "io/io_config.h"

namespace qx {

Result<NetConfig> load_net_config() {
  // The first number in each call below equals that field's default in NetConfig, so change both
  // together. Nothing is stored in the result until all five variables have been read.
  NetConfig c;
  QX_TRY(event_queue, env_int_in_range("QX_NET_EVENT_QUEUE", 4096, 65536));
  QX_TRY(connection_limit, env_int_in_range("QX_NET_CONNECTION_LIMIT", 4096, 65536));
  QX_TRY(message_limit, env_int_in_range("QX_NET_MESSAGE_LIMIT", 1048576, 16777216));
  QX_TRY(write_queue, env_int_in_range("QX_NET_WRITE_QUEUE", 1024, 8192));
  QX_TRY(idle_ttl_ms, env_int_at_least_zero("QX_NET_IDLE_TTL_MS", 0));
  c.event_queue = event_queue;
  c.connection_limit = connection_limit;
  c.message_limit = message_limit;
  c.write_queue = write_queue;
  c.idle_ttl_ms = idle_ttl_ms;
  return c;
}

const Result<NetConfig>& net_config() {
  // A function-local static is initialised once, even when several threads arrive together.
  // Changes to the environment after that first call have no effect, and a failed load is never
  // retried.
  static const Result<NetConfig> config = load_net_config();
  return config;
}

// Gives the caller a Result of its own instead of a reference to the shared static.
Result<NetConfig> net_config_snapshot() { return net_config(); }

Result<uint64_t> net_message_limit() {
  const Result<NetConfig>& c = net_config();
  // A failed load has no settings to read, so its error is passed on before the limit is touched.
  if (!c) return err(c.error());
  return c->message_limit;
}

// ---- error texts --------------------------------------------------------------

std::string describe_io_error(const boost::system::error_code& ec) {
  namespace e = boost::asio::error;
  // On Linux a refused connection gives "Connection refused (os error 111)" here, and the function
  // returns "connection refused (Connection refused (os error 111))".
  const std::string system = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  const char* kind = nullptr;
  // The resolver's failures and a missing file or path share one wording. The errc values here are
  // portable conditions, which match a system code through its category's mapping.
  if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data ||
      ec == boost::system::errc::no_such_file_or_directory) {
    kind = "target does not exist";
  } else if (ec == e::access_denied) {
    kind = "permission denied";
  } else if (ec == e::connection_refused) {
    kind = "connection refused";
  } else if (ec == e::connection_reset) {
    kind = "connection was reset by the peer";
  } else if (ec == e::connection_aborted) {
    kind = "connection was aborted";
  } else if (ec == e::not_connected) {
    kind = "connection was not established";
  } else if (ec == e::address_in_use) {
    kind = "address is already in use";
  } else if (ec == boost::system::errc::address_not_available) {
    kind = "address is not available";
  } else if (ec == e::invalid_argument) {
    kind = "invalid address or parameters";
  } else if (ec == e::timed_out) {
    kind = "operation timed out";
  }
  // Resolver errors are not errno values: their number means nothing to a reader.
  const std::string own = ec.category() == boost::system::system_category() ? system : ec.message();
  // A code that matched no case above is described by its own text alone.
  return kind ? std::string(kind) + " (" + own + ")" : own;
}

std::string listen_error(std::string_view kind, std::string_view address, const boost::system::error_code& ec) {
  return "net.listen(" + std::string(kind) + "): Listening on `" + std::string(address) +
         "` failed: " + describe_io_error(ec);
}

std::string connect_error(std::string_view kind, std::string_view address, const boost::system::error_code& ec) {
  return "net.connect(" + std::string(kind) + "): failed to connect to `" + std::string(address) +
         "`: " + describe_io_error(ec);
}

std::string prefixed_error(std::string_view prefix, const boost::system::error_code& ec) {
  return std::string(prefix) + ": " + describe_io_error(ec);
}

std::string closed_error(std::string_view name, std::string_view what) {
  return std::string(name) + ": " + std::string(what) + " is closed";
}

std::string write_queue_full_error(std::string_view name) { return std::string(name) + ": write queue is full"; }

// Only words the message; comparing size with limit is left to the caller.
std::string message_too_large_error(std::string_view name, uint64_t size, uint64_t limit) {
  return std::string(name) + ": message size of " + std::to_string(size) + " bytes exceeds the " +
         std::to_string(limit) + "-byte limit";
}

std::string event_queue_full_error(std::string_view name) {
  return std::string(name) + ": network event queue is full";
}

// ---- configuration objects ------------------------------------------------------

std::optional<Value> object_field(const Value& config, std::string_view key) {
  // A config that isn't an object reads the same as one without the key. A key that is present
  // with a null value still returns a value, so callers can tell it from a missing one.
  if (!config.is_object()) return std::nullopt;
  const Value* v = config.as_object().find(key);
  if (!v) return std::nullopt;
  return *v;
}

// A missing key gives 0, so the caller can't tell it from a stored 0.
int64_t object_field_int(const Value& config, std::string_view key) {
  std::optional<Value> v = object_field(config, key);
  return v ? v->to_i64() : 0;
}

// A missing key and a value that isn't an array both give an empty list, with no error.
std::vector<Value> object_field_items(const Value& config, std::string_view key) {
  std::optional<Value> v = object_field(config, key);
  if (!v || !v->is_array()) return {};
  return v->as_array().items;
}

Result<std::string> object_field_string(const Value& config, std::string_view key, std::string_view message) {
  std::optional<Value> v = object_field(config, key);
  // Values of other kinds are accepted through their text form. A missing key and an empty text
  // both end in the caller's message.
  std::string text = v ? v->to_string() : std::string();
  if (text.empty()) return err(std::string(message));
  return text;
}

std::string object_field_string_or(const Value& config, std::string_view key, std::string_view fallback) {
  std::optional<Value> v = object_field(config, key);
  std::string text = v ? v->to_string() : std::string();
  // An empty text counts as missing here too, so it can't be used to override the fallback.
  return text.empty() ? std::string(fallback) : text;
}

Result<uint16_t> config_port(const Value& config) {
  // Uses object_field, not object_field_int, because the latter would turn a missing port into 0,
  // which passes the range check.
  std::optional<Value> v = object_field(config, "port");
  if (!v) return err("net.connect() missing `port` field");
  const int64_t port = v->to_i64();
  // The range is checked before the narrowing cast, which would otherwise wrap: 65536 would become
  // port 0. The message quotes the value's own text, not the converted number.
  if (port < 0 || port > 65535) return err("net.connect(): invalid port `" + v->to_string() + "`");
  return static_cast<uint16_t>(port);
}

Value array_value(std::vector<Value> items) { return Value::array(std::move(items)); }

}  // namespace qx
