#pragma once
// Reads a structured input from the fuzzer's bytes: fixed-width numbers and
// byte runs, zeros once the input is used up. Plain C++17, for targets that
// build as such.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace qx::fuzz {

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const noexcept { return at_ == size_; }
  size_t left() const noexcept { return size_ - at_; }

  template <typename T>
  T number() {
    T v{};
    const size_t n = sizeof(T) < left() ? sizeof(T) : left();
    std::memcpy(&v, data_ + at_, n);
    at_ += n;
    return v;
  }
  uint8_t byte() { return number<uint8_t>(); }
  // Up to `most` bytes, their count read first.
  std::string_view bytes(size_t most) {
    size_t n = number<uint16_t>() % (most + 1);
    if (n > left()) n = left();
    const std::string_view out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  std::string_view rest() {
    const std::string_view out(reinterpret_cast<const char*>(data_ + at_), left());
    at_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace qx::fuzz
