#include "server/memory_reserve.h"

#include <sys/mman.h>

#include <exception>
#include <mutex>
#include <new>

namespace sorrel {

namespace {

// Several blocks, so that one unwinding spends only what it needs, and a
// second one can still find some.
constexpr size_t kBlockBytes = 16 << 20;
constexpr int kBlocks = 4;

std::mutex gLock;
void* gBlocks[kBlocks] = {};

bool releaseBlock() {
  std::lock_guard<std::mutex> lock(gLock);
  for (void*& block : gBlocks) {
    if (block != nullptr) {
      munmap(block, kBlockBytes);
      block = nullptr;
      return true;
    }
  }
  return false;
}

void onAllocationFailure() {
  // Returning makes the allocation try again, now that a block is free.
  if (std::uncaught_exceptions() > 0 && releaseBlock()) return;
  throw std::bad_alloc();
}

}  // namespace

void installMemoryReserve() {
  replenishMemoryReserve();
  std::set_new_handler(onAllocationFailure);
}

void replenishMemoryReserve() {
  std::lock_guard<std::mutex> lock(gLock);
  for (void*& block : gBlocks) {
    if (block != nullptr) continue;
    void* mapped = mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) return;
    block = mapped;
  }
}

}  // namespace sorrel
