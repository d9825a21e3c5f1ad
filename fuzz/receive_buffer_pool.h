#pragma once
// For the harnesses of a link's receive loop; include in exactly one file of the harness.
//
// Every link allocates its receive buffer at the largest message size (4 MB) when its thread
// starts. Under AddressSanitizer a fresh block that large costs nearly a millisecond (its shadow
// is poisoned, unpoisoned and released each time), most of a link harness's time per input. So
// array allocations of exactly that size come from a few blocks kept across inputs; they are
// still the sanitizer's own heap blocks, with their red zones. Every other array goes to the
// heap as before.

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "common/message_header.h"

namespace engine::fuzz {

struct ReceiveBufferPool {
  std::mutex lock;
  std::vector<void*> free;  // blocks not handed out
  std::vector<void*> all;   // every block of the pool
};
// Never destroyed: the blocks stay reachable at exit.
inline ReceiveBufferPool& receiveBufferPool() {
  static ReceiveBufferPool* pool = new ReceiveBufferPool;
  return *pool;
}

}  // namespace engine::fuzz

void* operator new[](size_t n) {
  if (n == engine::kMaxMessageLength) {
    auto& pool = engine::fuzz::receiveBufferPool();
    std::lock_guard<std::mutex> g(pool.lock);
    if (!pool.free.empty()) {
      void* p = pool.free.back();
      pool.free.pop_back();
      return p;
    }
    void* p = std::malloc(n);
    if (p == nullptr) throw std::bad_alloc();
    pool.all.push_back(p);
    return p;
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void operator delete[](void* p) noexcept {
  if (p == nullptr) return;
  auto& pool = engine::fuzz::receiveBufferPool();
  {
    std::lock_guard<std::mutex> g(pool.lock);
    for (void* q : pool.all)
      if (q == p) {
        pool.free.push_back(p);
        return;
      }
  }
  std::free(p);
}

void operator delete[](void* p, size_t) noexcept { operator delete[](p); }
