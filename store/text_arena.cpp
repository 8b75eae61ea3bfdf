/*
 * Hands out memory by advancing an offset through the newest of a list of mmap'd blocks, mapping
 * another when too little of it is left. Single pieces are not freed: clear(), the destructor and
 * move assignment unmap whole blocks, which ends every pointer into them. The offset applies to
 * the last block alone.
 */
#include "store/text_arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace sorrel {

namespace {

constexpr size_t kFirstBlock = size_t{64} << 10;
constexpr size_t kLargestBlock = size_t{32} << 20;
// Blocks this large ask for huge pages: 2 MiB pages make far fewer faults.
constexpr size_t kHugePageBlock = size_t{4} << 20;

}  // namespace

void adviseHugePages(const void* data, size_t bytes) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  auto begin = reinterpret_cast<uintptr_t>(data);
  // The start rounds up and the end down: 3 MiB to 9 MiB gives 4 to 8, while 1 to 3 gives an empty
  // range and no call.
  uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

TextArena::TextArena(TextArena&& other) noexcept
    : blocks_(std::move(other.blocks_)), used_(other.used_) {
  other.blocks_.clear();
  other.used_ = 0;
}

TextArena& TextArena::operator=(TextArena&& other) noexcept {
  if (this != &other) {
    clear();
    blocks_ = std::move(other.blocks_);
    used_ = other.used_;
    other.blocks_.clear();
    other.used_ = 0;
  }
  return *this;
}

TextArena::~TextArena() { clear(); }

const char* TextArena::copy(std::string_view text) {
  char* at = allocate(text.size());
  if (at != nullptr && !text.empty()) std::memcpy(at, text.data(), text.size());
  return at;
}

char* TextArena::allocate(size_t bytes) {
  // With no block yet, even a zero-byte request maps one, so an empty text also gets a real
  // pointer and nullptr means failure.
  if (blocks_.empty() || blocks_.back().size - used_ < bytes) {
    // Blocks grow with the arena, so a small table keeps a small footprint.
    size_t size = blocks_.empty() ? kFirstBlock : std::min(blocks_.back().size * 2, kLargestBlock);
    // A request above the planned size sets the block's size: a first one of 100 KiB maps 100 KiB,
    // and the next block doubles that.
    size = std::max(size, bytes);
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    if (size >= kHugePageBlock) (void)madvise(data, size, MADV_HUGEPAGE);
    blocks_.push_back({static_cast<char*>(data), size});
    used_ = 0;
  }
  char* at = blocks_.back().data + used_;
  used_ += bytes;
  return at;
}

void TextArena::clear() {
  for (const Block& block : blocks_) munmap(block.data, block.size);
  blocks_.clear();
  used_ = 0;
}

}  // namespace sorrel
