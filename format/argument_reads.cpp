#include "format/argument_reads.h"

namespace sorrel {

namespace {

thread_local ArgumentReads* watcher = nullptr;

}  // namespace

ArgumentReads* argumentReadsWatcher() { return watcher; }

ArgumentReads::ArgumentReads(std::string tag) : tag_(std::move(tag)), outer_(watcher) {
  watcher = this;
}

ArgumentReads::~ArgumentReads() { watcher = outer_; }

void ArgumentReads::note(const Value& object, std::string_view key) {
  if (key == kWatchKey) return;
  // Read directly: a lookup here would note itself.
  auto mark = object.find(kWatchKey);
  if (mark == object.end() || !mark->is_string()) return;
  std::string_view text = mark->get_ref<const std::string&>();
  if (text.size() <= tag_.size() || text.compare(0, tag_.size(), tag_) != 0 ||
      text[tag_.size()] != '|') {
    return;
  }
  std::string_view place = text.substr(tag_.size() + 1);
  keys_.insert(place.empty() ? std::string(key) : std::string(place) + "." + std::string(key));
}

NotArgumentReads::NotArgumentReads() : paused_(watcher) { watcher = nullptr; }

NotArgumentReads::~NotArgumentReads() { watcher = paused_; }

}  // namespace sorrel
