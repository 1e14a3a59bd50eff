// The rules over a request head (Transfer-Encoding, Host, absolute targets)
// as tables, and the HPACK Huffman decoder against nghttp2's own encoder.
#include <gtest/gtest.h>

#include <nghttp2/nghttp2.h>

#include <random>
#include <string>
#include <vector>

#include "web/framing.h"
#include "web/h2_long_fields.h"

namespace qx {
namespace {

TEST(Framing, TransferEncodingTable) {
  // `lines` holds one value for each Transfer-Encoding line, `length` says whether a
  // Content-Length is there too, and `version` is 11 for HTTP/1.1 and 10 for 1.0.
  struct Case {
    std::vector<std::string_view> lines;
    bool length;
    unsigned version;
    HeadVerdict want;
  };
  // Several lines count as one list joined by commas, and empty elements are skipped, but a list
  // with nothing else in it is refused. Chunked alone is accepted. Another coding before a final
  // chunked is well formed but not supported, hence NotImplemented. A length beside the list is a
  // bad request in either case, as the last row shows. An empty `lines` means no header, while
  // {""} is a header with an empty value.
  const std::vector<Case> cases = {
      {{}, false, 11, HeadVerdict::Ok},
      {{}, true, 11, HeadVerdict::Ok},
      {{"chunked"}, false, 11, HeadVerdict::Ok},
      {{"CHUNKED"}, false, 11, HeadVerdict::Ok},
      {{"chunked,"}, false, 11, HeadVerdict::Ok},
      {{", chunked"}, false, 11, HeadVerdict::Ok},
      {{"chunked"}, true, 11, HeadVerdict::BadRequest},
      {{"chunked"}, false, 10, HeadVerdict::BadRequest},
      {{"identity"}, false, 11, HeadVerdict::BadRequest},
      {{"gzip"}, false, 11, HeadVerdict::BadRequest},
      {{"xchunked"}, false, 11, HeadVerdict::BadRequest},
      {{"chunked, identity"}, false, 11, HeadVerdict::BadRequest},
      {{"chunked, chunked"}, false, 11, HeadVerdict::BadRequest},
      {{"chunked", "chunked"}, false, 11, HeadVerdict::BadRequest},
      {{"chunked;x=1"}, false, 11, HeadVerdict::BadRequest},
      {{""}, false, 11, HeadVerdict::BadRequest},
      {{" , "}, false, 11, HeadVerdict::BadRequest},
      {{"chu nked"}, false, 11, HeadVerdict::BadRequest},
      {{"chunked\x01"}, false, 11, HeadVerdict::BadRequest},
      {{"gzip, chunked"}, false, 11, HeadVerdict::NotImplemented},
      {{"gzip", "chunked"}, false, 11, HeadVerdict::NotImplemented},
      {{"gzip;q=1, chunked"}, false, 11, HeadVerdict::NotImplemented},
      {{"gzip, chunked"}, true, 11, HeadVerdict::BadRequest},
  };
  for (const Case& c : cases) {
    std::string what;
    // The brackets keep two lines apart from one line with a comma in the failure text.
    for (std::string_view l : c.lines) what.append("[").append(l).append("]");
    EXPECT_EQ(transfer_encoding_verdict(c.lines, c.length, c.version), c.want) << what << " length " << c.length;
  }
}

TEST(Framing, HostTable) {
  struct Case {
    std::vector<std::string_view> hosts;
    std::string_view target;
    unsigned version;
    HeadVerdict want;
  };
  // A missing Host is accepted for 1.0 only, and two are refused even when equal. A bracketed
  // address may be followed by a port and nothing else. The authority of an absolute target is
  // checked in its own right, so user information or an empty host fails there although the Host
  // line is good. The two names need not agree.
  const std::vector<Case> cases = {
      {{"a.test"}, "/", 11, HeadVerdict::Ok},
      {{"a.test:8080"}, "/", 11, HeadVerdict::Ok},
      {{"[::1]:80"}, "/", 11, HeadVerdict::Ok},
      {{"127.0.0.1"}, "/", 11, HeadVerdict::Ok},
      {{""}, "/", 11, HeadVerdict::Ok},
      {{}, "/", 10, HeadVerdict::Ok},
      {{}, "/", 11, HeadVerdict::BadRequest},
      {{"a.test", "a.test"}, "/", 11, HeadVerdict::BadRequest},
      {{"a.test", "b.test"}, "/", 10, HeadVerdict::BadRequest},
      {{"a b"}, "/", 11, HeadVerdict::BadRequest},
      {{"a.test/x"}, "/", 11, HeadVerdict::BadRequest},
      {{"u@a.test"}, "/", 11, HeadVerdict::BadRequest},
      {{"a.test:8o"}, "/", 11, HeadVerdict::BadRequest},
      {{":80"}, "/", 11, HeadVerdict::BadRequest},
      {{"[::1"}, "/", 11, HeadVerdict::BadRequest},
      {{"[::1]x"}, "/", 11, HeadVerdict::BadRequest},
      {{"a.test"}, "http://b.test/p", 11, HeadVerdict::Ok},
      {{"a.test"}, "http://u@b.test/p", 11, HeadVerdict::BadRequest},
      {{"a.test"}, "http:///p", 11, HeadVerdict::BadRequest},
      {{"a.test"}, "https://b.test:1?q", 11, HeadVerdict::Ok},
  };
  for (const Case& c : cases) {
    std::string what;
    for (std::string_view h : c.hosts) what.append("[").append(h).append("]");
    EXPECT_EQ(host_verdict(c.hosts, c.target, c.version), c.want) << what << " " << c.target;
  }
  // The scheme matches in any case, and the authority ends at the first slash or question mark.
  EXPECT_EQ(absolute_target_authority("HTTP://a.test:8080/x?y"), std::optional<std::string>("a.test:8080"));
  EXPECT_EQ(absolute_target_authority("/x"), std::nullopt);
  EXPECT_EQ(absolute_target_authority("ftp://a.test/x"), std::nullopt);
}

// The value of a one-field block nghttp2's encoder wrote (a literal with a
// new name, never indexed): its Huffman flag and bytes.
std::pair<bool, std::string> encoded_value(const std::string& value) {
  nghttp2_hd_deflater* d = nullptr;
  nghttp2_hd_deflate_new(&d, 4096);
  // nghttp2 declares these pointers without const but does not write through them here. The 1 is
  // the length of the name.
  nghttp2_nv nv{reinterpret_cast<uint8_t*>(const_cast<char*>("n")),
                reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), 1, value.size(), NGHTTP2_NV_FLAG_NO_INDEX};
  std::string out(value.size() + 64, '\0');
  const ssize_t n =
      nghttp2_hd_deflate_hd(d, reinterpret_cast<uint8_t*>(out.data()), out.size(), &nv, 1);
  nghttp2_hd_deflate_del(d);
  // A name of one letter takes one byte whether it is Huffman coded or not, so the length of the
  // value always starts at offset 3.
  EXPECT_GT(n, 3);
  out.resize(static_cast<size_t>(n));
  size_t at = 3;  // representation, name length, name
  const bool huffman = static_cast<uint8_t>(out[at]) & 0x80;
  // The top bit is the Huffman flag, and the other seven hold the length. 127 there means that the
  // rest follows in groups of seven bits, lowest first. The 70000 letters "a" at 5 bits each take
  // 43750 bytes, written as ff e7 d4 02: 127 + 103 + 84 * 128 + 2 * 16384.
  uint64_t len = static_cast<uint8_t>(out[at++]) & 0x7f;
  if (len == 0x7f)
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<uint8_t>(out[at++]);
      len += static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) break;
    }
  // The value is the last thing in the block, so a wrongly read length shows here.
  EXPECT_EQ(at + len, out.size());
  return {huffman, out.substr(at)};
}

TEST(Framing, HuffmanDecodesWhatNghttp2Encodes) {
  // A fixed seed, and the raw generator output has a defined sequence, so each run tests the same
  // texts.
  std::mt19937 rng(83);
  std::vector<std::string> values = {"a", "www.example.com", "no-cache", "custom-value", std::string(70000, 'a')};
  for (int i = 0; i < 64; ++i) {
    // Every byte value, in texts where Huffman coding pays (mostly letters) and where it does not.
    std::string v(1 + rng() % 3000, 'e');
    for (char& c : v)
      if (rng() % 16 == 0) c = static_cast<char>(rng() % 256);
    values.push_back(v);
  }
  int coded = 0;
  for (const std::string& v : values) {
    const auto [huffman, bytes] = encoded_value(v);
    // The encoder writes a value raw when Huffman coding would not shorten it, and such a value
    // has nothing to decode. The count below makes sure that more than 40 of the 69 texts were
    // really decoded.
    if (!huffman) continue;
    ++coded;
    EXPECT_EQ(hpack_huffman_decode(bytes), std::optional<std::string>(v)) << v.size();
  }
  EXPECT_GT(coded, 40);
}

TEST(Framing, HuffmanRefusesBadPadding) {
  // "a" is 00011: padded with ones it is 0x1f.
  EXPECT_EQ(hpack_huffman_decode("\x1f"), std::optional<std::string>("a"));
  EXPECT_EQ(hpack_huffman_decode("\x18"), std::nullopt);         // padding of zeros
  // Three ones are left after the letter in the first byte and eight more follow, 11 bits in all,
  // where at most seven are allowed.
  EXPECT_EQ(hpack_huffman_decode("\x1f\xff"), std::nullopt);     // eight and more bits of padding
  // The symbol is 30 ones: three full bytes and the upper six bits of 0xfc.
  EXPECT_EQ(hpack_huffman_decode("\xff\xff\xff\xfc"), std::nullopt);  // the end-of-string symbol
  EXPECT_EQ(hpack_huffman_decode(""), std::optional<std::string>(""));
}

}  // namespace
}  // namespace qx
