#include "support/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
thread_local bool t_counting = false;
std::atomic<std::size_t> g_counted{0};
}  // namespace

namespace player::testing {
void count_allocations(bool on) { t_counting = on; }
std::size_t allocations_counted() { return g_counted.load(); }
void reset_allocations() { g_counted.store(0); }
}  // namespace player::testing

void* operator new(std::size_t size) {
  if (t_counting) g_counted.fetch_add(1);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too: otherwise a sanitizer's own nothrow new would hand
// out blocks that the delete above frees with free().
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
