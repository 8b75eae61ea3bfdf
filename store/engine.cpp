#include "store/engine.h"

namespace sorrel {

Status Engine::commitSave(std::optional<int64_t>* end) {
  end->reset();
  if (keepsJournal()) {
    auto last = journalEnd();
    if (!last.ok()) return last.status();
    Status s = pruneJournal(*last);
    if (!s.ok()) return s;
    *end = *last;
  }
  Status s = commit();
  if (!s.ok()) end->reset();
  return s;
}

}  // namespace sorrel
