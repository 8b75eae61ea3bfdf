// Collection: loading a table. A large table is read on two threads: the one
// reading the database copies each row's text into the collection's arena,
// and a second one checks the texts and makes their slots meanwhile, so a
// start waits for the slower of the two instead of for both.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "store/collection.h"
#include "store/object_slot.h"
#include "store/text_arena.h"

namespace sorrel {

namespace {

// Below this many rows a second thread gains less than it costs to start.
constexpr size_t kRowsForTwoThreads = 16384;
// Rows are handed over in batches; at most so many wait, so that a reader
// faster than the preparing thread does not hold the whole table twice.
constexpr size_t kBatchRows = 1024;
constexpr size_t kMostWaitingBatches = 32;

}  // namespace

class Collection::Loader {
 public:
  explicit Loader(Collection& into) : into_(into), worker_([this] { prepareBatches(); }) {}
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;
  ~Loader() { stop(); }

  // Hands over the row at `row` (its place among the rows loaded), its text
  // kept in the arena, or none when there was no memory left to keep it.
  void add(size_t row, const char* text, size_t length, std::string_view rowID) {
    if (filling_.rows.empty()) filling_.first = row;
    filling_.rows.push_back({text, static_cast<uint32_t>(length),
                             static_cast<uint32_t>(filling_.ids.size()),
                             static_cast<uint32_t>(rowID.size())});
    filling_.ids.append(rowID);
    if (filling_.rows.size() >= kBatchRows) handOver();
  }

  // Waits until every row handed over is prepared. The rows the preparing
  // thread could not read alone are left to the caller, in row order: each
  // holds a placeholder slot at its position.
  struct Left {
    size_t position;
    size_t row;
    // Null when there was no memory left to keep the text.
    const char* text;
    size_t length;
    std::string rowID;
  };
  std::vector<Left> finish() {
    handOver();
    stop();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(left_);
  }

 private:
  struct Row {
    const char* text;
    uint32_t length;
    uint32_t idAt;
    uint32_t idLength;
  };
  struct Batch {
    size_t first = 0;
    std::vector<Row> rows;
    std::string ids;
  };

  void handOver() {
    if (filling_.rows.empty()) return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [&] { return waiting_.size() < kMostWaitingBatches || stopped_; });
      // A preparing thread that gave up takes nothing more; finish() says why.
      if (!stopped_) waiting_.push_back(std::move(filling_));
    }
    ready_.notify_one();
    filling_ = Batch();
    filling_.rows.reserve(kBatchRows);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    ready_.notify_one();
    if (worker_.joinable()) worker_.join();
  }

  // The preparing thread: the only one touching the collection's slots until
  // stop() returns.
  void prepareBatches() {
    try {
      for (;;) {
        Batch batch;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          ready_.wait(lock, [&] { return !waiting_.empty() || ending_; });
          if (waiting_.empty()) return;
          batch = std::move(waiting_.front());
          waiting_.pop_front();
        }
        room_.notify_one();
        size_t firstNew = into_.slots_.size();
        for (size_t i = 0; i < batch.rows.size(); ++i) {
          const Row& row = batch.rows[i];
          std::string_view text(row.text == nullptr ? "" : row.text, row.length);
          std::string_view rowID(batch.ids.data() + row.idAt, row.idLength);
          StoredText stored;
          if (row.text != nullptr && prepareKeptCanonical(text, rowID, &stored)) {
            into_.slots_.push_back(into_.slotFromRow(std::move(stored)));
          } else {
            left_.push_back(
                {into_.slots_.size(), batch.first + i, row.text, row.length, std::string(rowID)});
            into_.slots_.emplace_back();
          }
        }
        // The batch's slots are indexed too while every slot so far is made:
        // once one is left to the first thread, a rebuild indexes them all.
        if (left_.empty()) into_.keys_.addRange(into_.slots_, firstNew, into_.slots_.size());
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      failure_ = std::current_exception();
      stopped_ = true;
      room_.notify_all();
    }
  }

  Collection& into_;
  Batch filling_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Batch> waiting_;
  bool ending_ = false;
  bool stopped_ = false;
  std::exception_ptr failure_;
  std::vector<Left> left_;
  // Started last: it reads the members above.
  std::thread worker_;
};

Collection::Collection(std::string kind) : kind_(std::move(kind)) {}
Collection::Collection(Collection&&) noexcept = default;
Collection& Collection::operator=(Collection&&) noexcept = default;
Collection::~Collection() = default;

void Collection::clear() {
  loader_.reset();
  unreadable_.clear();
  slots_.clear();
  arena_.clear();
  search_.clear();
  keys_.clear();
  changed_.clear();
  parsedPositions_.clear();
  rowIDOverrides_ = 0;
  rewrite_ = false;
}

void Collection::beginLoad(size_t expectedRows) {
  // Room for the objects added after the load as well: growing the slots
  // past their room moves them all into a new block twice as large, which for
  // a large workspace holds both blocks at once. Room not yet used is not
  // backed by memory.
  slots_.reserve(expectedRows + expectedRows / 8 + 64);
  adviseHugePages(slots_.data(), slots_.capacity() * sizeof(ObjectSlot));
  loadedRows_ = 0;
  keysIndexed_ = false;
  if (expectedRows >= kRowsForTwoThreads) {
    keys_.reserve(expectedRows);
    loader_ = std::make_unique<Loader>(*this);
  }
}

void Collection::loadRow(std::string_view data, std::string_view rowID) {
  size_t row = loadedRows_++;
  if (!loader_) {
    prepareRow(data, rowID, row);
    return;
  }
  const char* kept = arena_.copy(data);
  loader_->add(row, kept, data.size(), rowID);
}

void Collection::prepareRow(std::string_view text, std::string_view rowID, size_t row) {
  auto prepared = prepareStoredIn(text, rowID, arena_);
  if (!prepared.ok()) {
    unreadable_.push_back({row, prepared.message()});
    return;
  }
  slots_.push_back(slotFromRow(std::move(*prepared)));
}

std::vector<Collection::UnreadableRow> Collection::endLoad() {
  if (loader_) {
    std::unique_ptr<Loader> loader = std::move(loader_);
    std::vector<Loader::Left> left = loader->finish();
    keysIndexed_ = left.empty();
    // The rows the second thread left are read here, in row order, each into
    // its placeholder; those that cannot be read go, and the others close up.
    std::vector<bool> gone;
    for (const Loader::Left& one : left) {
      auto prepared = one.text == nullptr ? Result<StoredText>(fail("out of memory"))
                                          : prepareStoredIn(std::string_view(one.text, one.length),
                                                            one.rowID, arena_);
      if (prepared.ok()) {
        slots_[one.position] = slotFromRow(std::move(*prepared));
        continue;
      }
      unreadable_.push_back({one.row, prepared.message()});
      if (gone.empty()) gone.resize(slots_.size());
      gone[one.position] = true;
    }
    if (!gone.empty()) {
      size_t kept = 0;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (!gone[i]) slots_[kept++] = std::move(slots_[i]);
      }
      slots_.resize(kept);
    }
  }
  std::vector<UnreadableRow> unreadable = std::move(unreadable_);
  unreadable_.clear();
  return unreadable;
}

void Collection::finishLoad(const std::vector<uint32_t>& order) {
  bool inOrder = true;
  for (size_t i = 0; i < order.size() && inOrder; ++i) inOrder = order[i] == i;
  if (!inOrder) {
    std::vector<ObjectSlot> ordered;
    ordered.reserve(slots_.size());
    for (uint32_t position : order) ordered.push_back(std::move(slots_[position]));
    slots_ = std::move(ordered);
  }
  if (!inOrder || !keysIndexed_) keys_.rebuild(slots_);
  keysIndexed_ = false;
  search_.rebuild(slots_);
}

}  // namespace sorrel
