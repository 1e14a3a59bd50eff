// The two form body readers over a 1 MiB body fed in 4 KiB pieces, as the
// connection hands it over: a multipart body with one file part (its bytes
// counted, not stored) and a URL-encoded body of many short pairs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "web/form_readers.h"

namespace {

// Feeds two streaming form readers a body built once in memory, cut into kPiece slices, and
// reports bytes per second. The multipart reader pushes what it finds into a CountingSink, while
// the URL-encoded reader collects fields that are read after finish. Readers are created anew for
// each iteration, because one reader handles one body.
constexpr size_t kBody = 1 << 20;
constexpr size_t kPiece = 4096;

class CountingSink final : public qx::MultipartSink {
 public:
  qx::Result<void> field(std::string, std::string) override { return {}; }
  qx::Result<void> begin_file(const std::string&, const std::string&, const std::string&) override { return {}; }
  // Adds up the sizes only, so storing the file does not weigh on the parser's figure.
  qx::Result<void> file_data(std::string_view bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  qx::Result<void> end_file() override { return {}; }
  size_t bytes_ = 0;
};

void BM_MultipartFilePart(benchmark::State& state) {
  const std::string head =
      "--qxbenchboundary0123456789\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"f.bin\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--qxbenchboundary0123456789--\r\n";
  std::string body = head;
  // The fixed seed gives the same file bytes on every run.
  std::mt19937 rng(7);
  while (body.size() < kBody - tail.size()) body += static_cast<char>(rng());
  // The filling stopped tail.size() bytes short, so the body is now exactly kBody long, or 256
  // full pieces.
  body += tail;
  for (auto _ : state) {
    CountingSink sink;
    qx::MultipartReader reader("qxbenchboundary0123456789", sink);
    for (size_t i = 0; i < body.size(); i += kPiece)
      if (!reader.feed(std::string_view(body).substr(i, kPiece))) state.SkipWithError("feed failed");
    if (!reader.finish()) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(sink.bytes_);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartFilePart);

void BM_UrlEncodedPairs(benchmark::State& state) {
  std::string body;
  // Only whole pairs are appended, so the body may pass kBody by a few bytes. Names repeat after
  // 64 pairs: i = 65 gives field1 again.
  for (int i = 0; body.size() < kBody; ++i) body += "field" + std::to_string(i % 64) + "=some+value%21x&";
  for (auto _ : state) {
    qx::UrlEncodedReader reader;
    // Cuts fall wherever 4096 bytes end, even inside a name or an escape, and substr shortens the
    // last piece.
    for (size_t i = 0; i < body.size(); i += kPiece) reader.feed(std::string_view(body).substr(i, kPiece));
    reader.finish();
    benchmark::DoNotOptimize(reader.fields().entries().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UrlEncodedPairs);

}  // namespace

BENCHMARK_MAIN();
