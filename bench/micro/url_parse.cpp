// The URL parser alone, without the script interface: parse, serialise and
// the parsed object of the Url methods, over the same mix of URLs as
// bench/lib/url.sh.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "url/url.h"
#include "url/url_values.h"

namespace {

// Times three entry points of the URL code over one fixed list of 1000 generated URLs: parsing,
// parsing followed by serialising, and building the parsed object. Each benchmark builds the list
// before its timed loop, and one iteration walks the whole list, so items per second counts URLs
// rather than passes.
std::vector<std::string> make_urls() {
  const char* schemes[] = {"http", "https", "ws", "ftp"};
  const char* hosts[] = {"example.com", "WWW.Example.ORG", "127.0.0.1", "0x7f.1", "[::1]", "m\xc3\xbcnchen.de",
                         "a.b.c.d.example.net"};
  const char* ports[] = {":8080", "", ":443"};
  std::vector<std::string> urls;
  for (int i = 0; i < 1000; ++i) {
    urls.push_back(std::string(schemes[i % 4]) + "://" + (i % 5 == 0 ? "user:pa%20ss@" : "") + hosts[i % 7] +
                   ports[i % 3] + "/a/" + std::to_string(i) + "/../b/c d?q=" + std::to_string(i) + "&x=y" +
                   (i % 2 == 1 ? "#frag" : ""));
  }
  return urls;
}

void BM_ParseUrl(benchmark::State& state) {
  const auto urls = make_urls();
  for (auto _ : state) {
    for (const auto& u : urls) benchmark::DoNotOptimize(qx::parse_url(u));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_ParseUrl);

void BM_ParseAndSerialise(benchmark::State& state) {
  const auto urls = make_urls();
  for (auto _ : state) {
    for (const auto& u : urls) {
      auto r = qx::parse_url(u);
      // Serialising needs a parsed result, so every URL made above must be one the parser accepts.
      benchmark::DoNotOptimize(qx::serialize_url(*r));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_ParseAndSerialise);

void BM_ParseObject(benchmark::State& state) {
  const auto urls = make_urls();
  for (auto _ : state) {
    for (const auto& u : urls) benchmark::DoNotOptimize(qx::url_parse_object(u));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_ParseObject);

}  // namespace

BENCHMARK_MAIN();
