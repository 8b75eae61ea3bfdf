// Which keys tool code looks up in the objects a call was given. Every tool
// describes its arguments for model hosts, and a test holds each tool's
// reading to that description: it gives a call objects that carry a watch
// key, and every lookup (lookup, argString, isPresent and the readers built
// on them) of another key in an object carrying it is noted, copies of the
// object included, as tools read copies of their arguments.
//
// Nothing is noted unless a watcher lives on the calling thread; then a
// lookup costs one more test of a thread-local pointer.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "format/value.h"

namespace sorrel {

class ArgumentReads {
 public:
  // The key that marks a watched object. Its text is the watcher's tag, a
  // vertical bar and the object's place among the arguments ("" for the
  // argument object itself, "record" for the object under "record").
  static constexpr char kWatchKey[] = "\x01watch";

  // Watches lookups on this thread, for objects whose watch text begins with
  // `tag` and a bar, until destroyed.
  explicit ArgumentReads(std::string tag);
  ~ArgumentReads();
  ArgumentReads(const ArgumentReads&) = delete;
  ArgumentReads& operator=(const ArgumentReads&) = delete;

  // The watch text for the object at `place` among the arguments.
  std::string watchText(std::string_view place) const { return tag_ + "|" + std::string(place); }

  // The keys looked up, each as "place.key" ("key" at the top).
  const std::set<std::string>& keys() const { return keys_; }

  // Called by lookup for every key looked up while a watcher lives.
  void note(const Value& object, std::string_view key);

 private:
  std::string tag_;
  std::set<std::string> keys_;
  ArgumentReads* outer_;
};

// Lookups made while one lives are not argument reads. The store reads every
// object it completes and writes, whichever tool handed it over; those reads
// say nothing about what a tool takes from its arguments.
class NotArgumentReads {
 public:
  NotArgumentReads();
  ~NotArgumentReads();
  NotArgumentReads(const NotArgumentReads&) = delete;
  NotArgumentReads& operator=(const NotArgumentReads&) = delete;

 private:
  ArgumentReads* paused_;
};

// The watcher of this thread, or nullptr.
ArgumentReads* argumentReadsWatcher();

}  // namespace sorrel
