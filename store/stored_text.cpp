/*
 * Turns a row's JSON into a StoredText: the text, a scan of where its top-level keys stand, and a
 * row identifier when it differs from the object's id. Text already canonical is kept unchanged,
 * while other text is parsed and rewritten first. The copy goes into an arena or into memory the
 * result owns, except in prepareKeptCanonical, which points at the caller's text and so needs it
 * to outlive the result.
 */
#include "store/stored_text.h"

#include "format/argument_reads.h"
#include "format/json_text.h"
#include "store/object_slot.h"
#include "store/text_arena.h"

namespace sorrel {

namespace {

// Puts a copy of `text` into `stored`: in the arena when one is given.
Status keepText(StoredText& stored, std::string_view text, TextArena* arena) {
  if (arena != nullptr) {
    stored.text = arena->copy(text);
    if (stored.text == nullptr) return fail("out of memory");
  } else {
    stored.owned = copyText(text);
    stored.text = stored.owned.get();
  }
  stored.length = text.size();
  return Status::OK();
}

Result<StoredText> prepareStoredInto(std::string_view data, std::string_view rowID,
                                     TextArena* arena) {
  StoredText stored;
  Status kept;
  if (scanCanonicalObject(data, kMaxStoredDepth, &stored.scan)) {
    kept = keepText(stored, data, arena);
  } else {
    auto parsed = parseJSON(data, kMaxStoredDepth);
    if (!parsed.ok()) return parsed.status();
    if (!parsed->is_object()) return fail("data is not a JSON object");
    std::string text = toJSON(*parsed);
    // What the writer wrote from a parsed value is canonical; the scan finds
    // where the indexed keys stand.
    scanCanonicalObject(text, kMaxStoredDepth, &stored.scan);
    kept = keepText(stored, text, arena);
    stored.parsed = std::make_unique<Object>(std::move(*parsed));
  }
  if (!kept.ok()) return kept;
  const TopLevelText& id = stored.scan.key(TopLevelKey::kID);
  // The scan's offsets count within the kept text, which after a rewrite may differ from `data`,
  // so the id is cut from the copy.
  std::string_view text(stored.text, stored.length);
  if (id.plain) {
    if (text.substr(id.offset, id.length) != rowID) stored.rowID = std::string(rowID);
  } else {
    // An id that is not plain is not compared as raw bytes but read from the parsed form, if
    // rewriting left one, or from a fresh parse.
    Object read;
    const Object* object = stored.parsed.get();
    if (object == nullptr) {
      read = *parseJSON(text, kMaxStoredDepth);
      object = &read;
    }
    if (argString(*object, "id") != rowID) stored.rowID = std::string(rowID);
  }
  return stored;
}

}  // namespace

bool prepareKeptCanonical(std::string_view text, std::string_view rowID, StoredText* stored) {
  // The scan is filled in before either refusal, so `stored` may be partly changed on false.
  if (!scanCanonicalObject(text, kMaxStoredDepth, &stored->scan)) return false;
  const TopLevelText& id = stored->scan.key(TopLevelKey::kID);
  if (!id.plain) return false;
  stored->text = text.data();
  stored->length = text.size();
  if (text.substr(id.offset, id.length) != rowID) stored->rowID = std::string(rowID);
  return true;
}

Result<StoredText> prepareStored(std::string_view data, std::string_view rowID) {
  return prepareStoredInto(data, rowID, nullptr);
}

Result<StoredText> prepareStoredIn(std::string_view data, std::string_view rowID,
                                   TextArena& arena) {
  return prepareStoredInto(data, rowID, &arena);
}

}  // namespace sorrel
