#include "common/platform/zero_pages.h"

#include <windows.h>

#include <new>

namespace engine {

// Committed pages of the page file read as zero and take physical memory only once touched.
ZeroPages::ZeroPages(size_t bytes) : size_(bytes) {
  void* p = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<uint8_t*>(p);
}

void ZeroPages::discard() {
  // Decommitting and committing again hands the pages back and makes them read as zero.
  if (data_ == nullptr) return;
  if (::VirtualFree(data_, size_, MEM_DECOMMIT) &&
      ::VirtualAlloc(data_, size_, MEM_COMMIT, PAGE_READWRITE) != nullptr)
    return;
  throw std::bad_alloc();
}

ZeroPages::~ZeroPages() {
  if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
}

}  // namespace engine
