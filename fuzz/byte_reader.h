#pragma once
// Reads a harness's script front to back; past the end everything reads as zero.

#include <cstddef>
#include <cstdint>
#include <string>

namespace engine::fuzz {

class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return empty() ? 0 : size_ - at_; }
  uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  // A text of up to 255 bytes, its length first.
  std::string text() { return bytes(byte()); }
  std::string bytes(size_t n) {
    if (n > left()) n = left();
    std::string s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace engine::fuzz
