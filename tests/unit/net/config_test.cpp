/*
 * Checks the network layer's settings, error texts and address helpers without opening a socket.
 * Settings are read from environment variables by load_net_config; the other tests pass script
 * objects, Boost error codes or address strings straight to the helpers. Error texts are compared
 * closely because they are what a script gets to see.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/error.hpp>

#include "net/config.h"
#include "net/tcp.h"

namespace qx {
namespace {

// The defaults hold only if the environment sets none of these variables when the test starts.
// After that each row sets a single variable, so an error can come from that one alone. The rows
// sit on the edges: 16777216 is accepted and 16777217 is not.
TEST(NetConfig, DefaultsAndTheFirstBadVariable) {
  Result<NetConfig> c = load_net_config();
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->event_queue, 4096u);
  EXPECT_EQ(c->connection_limit, 4096u);
  EXPECT_EQ(c->message_limit, 1048576u);
  EXPECT_EQ(c->write_queue, 1024u);
  EXPECT_EQ(c->idle_ttl_ms, 0u);
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // null: accepted
  } cases[] = {
      {"QX_NET_MESSAGE_LIMIT", "16777217", "QX_NET_MESSAGE_LIMIT must be an integer between 1 and 16777216"},
      {"QX_NET_MESSAGE_LIMIT", "16777216", nullptr},
      {"QX_NET_EVENT_QUEUE", "0", "QX_NET_EVENT_QUEUE must be an integer between 1 and 65536"},
      {"QX_NET_CONNECTION_LIMIT", "65537", "QX_NET_CONNECTION_LIMIT must be an integer between 1 and 65536"},
      {"QX_NET_WRITE_QUEUE", "8193", "QX_NET_WRITE_QUEUE must be an integer between 1 and 8192"},
      {"QX_NET_IDLE_TTL_MS", "-5", "QX_NET_IDLE_TTL_MS must be an integer not less than 0"},
      {"QX_NET_IDLE_TTL_MS", "0", nullptr},
  };
  for (const Case& k : cases) {
    ::setenv(k.name, k.text, 1);
    // The variable is removed right after loading and before the checks, since a failed ASSERT
    // leaves the test at once and would otherwise pass the setting on to later tests.
    Result<NetConfig> r = load_net_config();
    ::unsetenv(k.name);
    if (k.message) {
      ASSERT_FALSE(r.ok()) << k.name << "=" << k.text;
      EXPECT_EQ(r.error(), k.message);
    } else {
      EXPECT_TRUE(r.ok()) << k.name << "=" << k.text;
    }
  }
}

// The numbers are Linux errno values. A prefix that ends in an open bracket leaves the system's
// wording unchecked. Broken pipe has no description of its own here, so the system text stands
// alone.
TEST(NetErrors, IoErrorsAreDescribedByKind) {
  namespace e = boost::asio::error;
  struct Case {
    boost::system::error_code ec;
    const char* prefix;
  } cases[] = {
      {e::connection_refused, "connection refused (Connection refused (os error 111))"},
      {e::connection_reset, "connection was reset by the peer (Connection reset by peer (os error 104))"},
      {e::address_in_use, "address is already in use (Address already in use (os error 98))"},
      {e::access_denied, "permission denied (Permission denied (os error 13))"},
      {e::timed_out, "operation timed out (Connection timed out (os error 110))"},
      {e::not_connected, "connection was not established ("},
      {e::invalid_argument, "invalid address or parameters ("},
      {e::broken_pipe, "Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_io_error(c.ec).rfind(c.prefix, 0), 0u) << describe_io_error(c.ec);
  // listen_error and connect_error put the operation and address in front of the same description
  // that describe_io_error gives.
  EXPECT_EQ(listen_error("tcp", "127.0.0.1:1", e::address_in_use),
            "net.listen(tcp): Listening on `127.0.0.1:1` failed: address is already in use (Address already in use "
            "(os error 98))");
  EXPECT_EQ(connect_error("tcp", "h:1", e::connection_refused),
            "net.connect(tcp): failed to connect to `h:1`: connection refused (Connection refused (os error 111))");
  EXPECT_EQ(closed_error("tcp.write", "connection"), "tcp.write: connection is closed");
  EXPECT_EQ(write_queue_full_error("tcp.write"), "tcp.write: write queue is full");
  // The message size comes first and the limit second; swapped, the text would still read well but
  // be wrong.
  EXPECT_EQ(message_too_large_error("tcp.write", 11, 10), "tcp.write: message size of 11 bytes exceeds the 10-byte limit");
  EXPECT_EQ(event_queue_full_error("tcp.accept"), "tcp.accept: network event queue is full");
}

// Ports outside 0 to 65535 are refused before they become uint16_t, where 65536 would turn into 0
// and -1 into 65535. A String is read as a number, and one without digits reads as 0, which is a
// valid port here. A missing field has an error of its own.
TEST(NetConfigObjects, PortsAndTexts) {
  struct Case {
    Value port;
    int expected;  // -1: the error
    const char* message;
  } cases[] = {
      {Value::integer(0), 0, nullptr},
      {Value::integer(65535), 65535, nullptr},
      {Value::integer(65536), -1, "net.connect(): invalid port `65536`"},
      {Value::integer(-1), -1, "net.connect(): invalid port `-1`"},
      {Value::string("80"), 80, nullptr},
      {Value::string("http"), 0, nullptr},  // not a number: 0
  };
  for (const Case& c : cases) {
    ObjectMap map;
    map.insert("port", c.port);
    // The map is moved into the object, which is why each row builds a new one.
    Result<uint16_t> r = config_port(Value::object_from_map(std::move(map)));
    if (c.expected >= 0) {
      ASSERT_TRUE(r.ok()) << c.port.to_string();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.ok()) << c.port.to_string();
      EXPECT_EQ(r.error(), c.message);
    }
  }
  Result<uint16_t> missing = config_port(Value::object_from_map(ObjectMap()));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "net.connect() missing `port` field");

  ObjectMap map;
  map.insert("type", Value::string(""));
  map.insert("n", Value::string("12"));
  const Value config = Value::object_from_map(std::move(map));
  // An empty text counts as missing, and the error is the caller's own message.
  Result<std::string> type = object_field_string(config, "type", "missing type");
  ASSERT_FALSE(type.ok());
  EXPECT_EQ(type.error(), "missing type");
  EXPECT_EQ(object_field_string_or(config, "route", "/ws"), "/ws");
  EXPECT_EQ(object_field_int(config, "n"), 12);
  // An absent field reads as 0, so this helper cannot tell it from a field that holds 0.
  EXPECT_EQ(object_field_int(config, "absent"), 0);
  // A field that is not an array gives no items, and a value that is not an object has no fields;
  // neither is an error.
  EXPECT_TRUE(object_field_items(config, "n").empty());
  EXPECT_FALSE(object_field(Value::integer(1), "n").has_value());
}

// The port stays text after the split. An IPv6 host needs brackets, which are removed; without
// them `::1:80` has no clear border and is refused. An empty host is allowed, an empty port is
// not.
TEST(NetAddresses, HostAndPortSplitAndJoin) {
  struct Case {
    const char* text;
    const char* host;  // null: no split
    const char* port;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80"}, {"localhost:0", "localhost", "0"}, {"[::1]:5000", "::1", "5000"},
      {":8080", "", "8080"},               {"noport", nullptr, nullptr},     {"host:", nullptr, nullptr},
      {"::1:80", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto parts = split_host_port(c.text);
    if (!c.host) {
      EXPECT_FALSE(parts.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(parts.has_value()) << c.text;
    EXPECT_EQ(parts->first, c.host);
    EXPECT_EQ(parts->second, c.port);
  }
  using asio::ip::tcp;
  // endpoint_text puts the brackets back around an IPv6 address, so its output can be split again.
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("::1"), 5000)), "[::1]:5000");
  EXPECT_EQ(endpoint_text(tcp::endpoint(asio::ip::make_address("10.1.2.3"), 7)), "10.1.2.3:7");
}

}  // namespace
}  // namespace qx
