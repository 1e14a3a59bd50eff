// Streamed requests on the driver against a python3 loopback peer: the head
// before any piece, pieces that add up, the end once, cancellation silent,
// the bearer line kept from a second server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "libs/reqwest/http_event_stream.h"
#include "libs/reqwest/stream_peer.h"

namespace qx {
namespace {

using namespace std::chrono_literals;

struct Recorder final : HttpEventSink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "headers 200", "piece", "end", "error ..."
  std::string body;
  size_t stop_after_pieces = SIZE_MAX;

  bool on_headers(uint16_t status) override {
    std::lock_guard lock(mutex);
    events.push_back("headers " + std::to_string(status));
    changed.notify_all();
    return true;
  }
  bool on_piece(std::string_view piece) override {
    std::lock_guard lock(mutex);
    events.push_back("piece");
    body.append(piece);
    changed.notify_all();
    return events.size() <= stop_after_pieces;
  }
  void on_end(const std::string& error) override {
    std::lock_guard lock(mutex);
    events.push_back(error.empty() ? "end" : "error " + error);
    changed.notify_all();
  }
  // Waits until the last event starts with `prefix`.
  bool wait_last(std::string_view prefix, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return !events.empty() && events.back().starts_with(prefix); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

HttpEventRequest request(std::string method, std::string url) {
  HttpEventRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout_ms = 30000;
  return r;
}

std::shared_ptr<HttpEventStream> start(HttpEventRequest r, const std::shared_ptr<Recorder>& sink) {
  Result<std::shared_ptr<HttpEventStream>> s = start_http_event_stream(std::move(r), sink);
  EXPECT_TRUE(s.ok()) << s.error();
  return s.ok() ? s.value() : nullptr;
}

// One "headers", then pieces only, then one end.
void expect_shape(const std::vector<std::string>& events, const std::string& head) {
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), head);
  EXPECT_EQ(events.back(), "end");
  for (size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i], "piece");
}

TEST(HttpEventStream, BodiesArriveAfterTheHeadAndEndOnce) {
  test::StreamPeer peer;
  ASSERT_TRUE(peer.ready());
  const struct {
    std::string path;
    std::string head;
    std::string body;
  } cases[] = {
      {"/sse", "headers 200", "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n"},
      {"/missing", "headers 404", "not here"},
      {"/bytes/1", "headers 200", "x"},
      {"/bytes/4000000", "headers 200", std::string(4000000, 'x')},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<Recorder>();
    auto stream = start(request("GET", peer.url(c.path)), sink);
    ASSERT_TRUE(sink->wait_last("end")) << c.path << ": " << sink->seen().back();
    expect_shape(sink->seen(), c.head);
    EXPECT_EQ(sink->body, c.body) << c.path;
  }
  // An empty body: the head, then the end.
  auto sink = std::make_shared<Recorder>();
  auto stream = start(request("GET", peer.url("/bytes/0")), sink);
  ASSERT_TRUE(sink->wait_last("end"));
  EXPECT_EQ(sink->seen(), (std::vector<std::string>{"headers 200", "end"}));
}

TEST(HttpEventStream, MethodGoesOutAsGivenWithItsBody) {
  test::StreamPeer peer;
  ASSERT_TRUE(peer.ready());
  auto sink = std::make_shared<Recorder>();
  HttpEventRequest r = request("PATCH", peer.url("/echo"));
  r.body = "hello";
  r.headers = {{"X-Test", "1"}};
  auto stream = start(std::move(r), sink);
  ASSERT_TRUE(sink->wait_last("end"));
  EXPECT_EQ(sink->body, "PATCH hello");
  auto lower = std::make_shared<Recorder>();
  auto again = start(request("get", peer.url("/plain")), lower);
  ASSERT_TRUE(lower->wait_last("end"));
  const std::vector<std::string> log = peer.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1], std::to_string(peer.port) + " get /plain -");
}

TEST(HttpEventStream, TheBearerLineStaysWithTheFirstServer) {
  test::StreamPeer peer;
  ASSERT_TRUE(peer.ready());
  auto sink = std::make_shared<Recorder>();
  HttpEventRequest r = request("GET", peer.url("/redirect"));
  r.authorization = "Bearer s3cret";
  auto stream = start(std::move(r), sink);
  ASSERT_TRUE(sink->wait_last("end"));
  EXPECT_EQ(sink->seen().front(), "headers 200");  // the last answer's status
  EXPECT_EQ(sink->body, "second");
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{std::to_string(peer.port) + " GET /redirect Bearer s3cret",
                                                       std::to_string(peer.second) + " GET /after -"}));
}

TEST(HttpEventStream, CancelledTransfersSayNothingMore) {
  test::StreamPeer peer;
  ASSERT_TRUE(peer.ready());
  auto sink = std::make_shared<Recorder>();
  auto stream = start(request("GET", peer.url("/silent")), sink);
  for (int i = 0; i < 500 && peer.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(peer.requests().size(), 1u);
  stream->cancel();
  stream->cancel();
  EXPECT_FALSE(sink->wait_last("", 300ms));
  EXPECT_TRUE(sink->seen().empty());

  // A sink that refuses a piece stops the transfer without an end.
  auto stopper = std::make_shared<Recorder>();
  stopper->stop_after_pieces = 1;
  auto big = start(request("GET", peer.url("/bytes/4000000")), stopper);
  ASSERT_TRUE(stopper->wait_last("piece"));
  EXPECT_FALSE(stopper->wait_last("end", 500ms));
  EXPECT_EQ(stopper->seen(), (std::vector<std::string>{"headers 200", "piece"}));
}

TEST(HttpEventStream, FailuresEndWithOneError) {
  test::StreamPeer peer(true);
  ASSERT_TRUE(peer.ready());
  ASSERT_GT(peer.tls_port, 0);
  // A port nobody listens on: the peer's first port after it has gone.
  int closed = 0;
  {
    test::StreamPeer gone;
    closed = gone.port;
  }
  HttpEventRequest timed = request("GET", peer.url("/silent"));
  timed.timeout_ms = 1000;
  const struct {
    HttpEventRequest r;
    const char* words;
  } cases[] = {
      {request("GET", "http://127.0.0.1:" + std::to_string(closed) + "/"), "connect"},
      {request("GET", "https://localhost:" + std::to_string(peer.tls_port) + "/plain"), "certificate"},
      {timed, "timed out"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<Recorder>();
    auto stream = start(c.r, sink);
    ASSERT_TRUE(sink->wait_last("error")) << c.r.url;
    EXPECT_EQ(sink->seen().size(), 1u) << c.r.url;
    EXPECT_NE(sink->seen().back().find(c.words), std::string::npos) << sink->seen().back();
  }
  // The certificate was refused before any request reached the TLS port.
  for (const std::string& line : peer.requests()) EXPECT_FALSE(line.starts_with(std::to_string(peer.tls_port)));
}

}  // namespace
}  // namespace qx
