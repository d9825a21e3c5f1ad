#pragma once
// A block of memory of fixed size whose pages read as zero and become resident only once
// written: buffers kept at their largest size cost only what the current use touches, whatever
// the heap has been doing before.

#include <cstddef>
#include <cstdint>

namespace engine {

class ZeroPages {
 public:
  // Throws std::bad_alloc when the address space cannot be had.
  explicit ZeroPages(size_t bytes);
  ~ZeroPages();
  ZeroPages(const ZeroPages&) = delete;
  ZeroPages& operator=(const ZeroPages&) = delete;

  uint8_t* data() const { return data_; }
  // Gives the pages back to the system; they read as zero again and cost nothing until written.
  void discard();
  size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace engine
