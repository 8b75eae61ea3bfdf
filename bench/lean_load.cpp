// The lean-load floor: what loading a workspace's records costs with nothing
// but the reading and one copy. It reads the same rows with the same statement
// as sorrel (id, created_at, data of one workspace, in the table's own order),
// copies each row's data and id into one arena backed by huge pages, and puts
// the ids in a flat open-addressed table. It keeps no other index, checks
// nothing and answers nothing: a start of sorrel, which must do all of that,
// is compared with it.
//
//   lean_load DATABASE WORKSPACE   loads, then prints
//                                  {"rows":N,"bytes":B,"ms":T,"cpu_ms":C,"peak_kib":K}
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Room for texts in large blocks of huge pages, never given back.
class Arena {
 public:
  char* allocate(size_t size) {
    if (used_ + size > capacity_) {
      capacity_ = size > kBlock ? size : kBlock;
      void* block =
          mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) return nullptr;
      (void)madvise(block, capacity_, MADV_HUGEPAGE);
      data_ = static_cast<char*>(block);
      used_ = 0;
    }
    char* at = data_ + used_;
    used_ += size;
    return at;
  }

 private:
  static constexpr size_t kBlock = size_t{32} << 20;
  char* data_ = nullptr;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

struct Row {
  const char* data;
  uint32_t dataLength;
  uint32_t idLength;
  const char* id;
};

uint64_t hashOf(std::string_view key) {
  uint64_t h = 1469598103934665603ull;
  for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

double cpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lean_load DATABASE WORKSPACE\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "lean_load: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(
          db, "SELECT id, created_at, data FROM records NOT INDEXED WHERE workspace = ?1", -1,
          &select, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "lean_load: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  sqlite3_bind_text(select, 1, argv[2], -1, SQLITE_STATIC);
  Arena arena;
  std::vector<Row> rows;
  size_t bytes = 0;
  int rc;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    auto text = [&](int column) {
      const char* at = reinterpret_cast<const char*>(sqlite3_column_text(select, column));
      return std::string_view(at, static_cast<size_t>(sqlite3_column_bytes(select, column)));
    };
    std::string_view id = text(0), data = text(2);
    char* copy = arena.allocate(data.size() + id.size());
    if (copy == nullptr) return 1;
    std::memcpy(copy, data.data(), data.size());
    std::memcpy(copy + data.size(), id.data(), id.size());
    rows.push_back({copy, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(id.size()),
                    copy + data.size()});
    bytes += data.size();
  }
  if (rc != SQLITE_DONE) {
    std::fprintf(stderr, "lean_load: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  size_t capacity = 16;
  while (capacity < rows.size() * 2) capacity *= 2;
  std::vector<uint32_t> table(capacity, UINT32_MAX);
  for (uint32_t i = 0; i < rows.size(); ++i) {
    size_t at = hashOf({rows[i].id, rows[i].idLength}) & (capacity - 1);
    while (table[at] != UINT32_MAX) at = (at + 1) & (capacity - 1);
    table[at] = i;
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("{\"rows\":%zu,\"bytes\":%zu,\"ms\":%.1f,\"cpu_ms\":%.1f,\"peak_kib\":%ld}\n",
              rows.size(), bytes, took.count(), cpuMs(), usage.ru_maxrss);
  return 0;
}
