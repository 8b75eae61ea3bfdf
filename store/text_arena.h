// Room for many small texts that live as long as the arena: the texts of a
// loaded table. Large blocks, backed by huge pages where the system allows,
// keep a load of a large workspace from spending its time in page faults and
// small allocations.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace sorrel {

// Asks for huge pages behind the whole 2 MiB pages of [data, data + bytes):
// memory filled at once (a large table's slots or index) then takes a fault
// every 2 MiB instead of every 4 KiB, and look-ups spread over it miss the
// address cache far less. Memory not yet touched is not backed either way.
void adviseHugePages(const void* data, size_t bytes);

class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&& other) noexcept;
  TextArena& operator=(TextArena&& other) noexcept;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena();

  // A copy of the text that lasts until clear(); nullptr when memory ran out.
  const char* copy(std::string_view text);
  // Room for `size` bytes that lasts until clear(); nullptr when memory ran out.
  char* allocate(size_t size);
  // Gives every block back.
  void clear();

 private:
  struct Block {
    char* data;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t used_ = 0;
};

}  // namespace sorrel
