/*
 * Private anonymous mappings supply the zero pages; discarding them keeps the address range
 * mapped, so the data pointer stays valid and later reads see zeros.
 */
#include "common/platform/zero_pages.h"

#include <sys/mman.h>

#include <new>

namespace engine {

ZeroPages::ZeroPages(size_t bytes) : size_(bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

void ZeroPages::discard() {
  if (data_ != nullptr) ::madvise(data_, size_, MADV_DONTNEED);
}

ZeroPages::~ZeroPages() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace engine
