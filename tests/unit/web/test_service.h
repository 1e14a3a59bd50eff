#pragma once
// Starts a web service for a test on the real web runtime; its id and port.
#include <gtest/gtest.h>

#include <string>

#include "web/web_runtime.h"

namespace qx {

struct TestService {
  uint64_t id = 0;
  uint16_t port = 0;
};

inline TestService start_test_service(const WebListenerConfig& config, const ConnectionDeadlines& deadlines) {
  Result<Value> server = web_listen_config(config, deadlines);
  EXPECT_TRUE(server) << (server ? std::string() : server.error());
  if (!server) return {};
  const std::string text = server->as_net_handle().text;
  return {server->as_net_handle().id, static_cast<uint16_t>(std::stoi(text.substr(text.rfind(':') + 1)))};
}

}  // namespace qx
