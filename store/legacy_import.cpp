#include "store/legacy_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "format/json_text.h"
#include "format/unicode.h"
#include "store/paths.h"
#include "store/workspace.h"

namespace sorrel {

namespace {

// The whole content of a file, or nothing when the file does not exist.
Result<std::optional<std::string>> readIfExists(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("open " + path + ": " + std::strerror(errno));
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string message = "read " + path + ": " + std::strerror(errno);
      close(fd);
      return fail(message);
    }
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return std::optional<std::string>(std::move(content));
}

// A list of objects under `name`; absent or null is an empty list.
Status readList(const Value& object, std::string_view name, const std::string& label,
                std::vector<Object>& out) {
  const Value* v = member(object, name);
  if (v == nullptr || v->is_null()) return Status::OK();
  if (!v->is_array()) return fail(label + " is not a list");
  for (size_t i = 0; i < v->size(); ++i) {
    if (!(*v)[i].is_object()) {
      return fail(label + "[" + std::to_string(i) + "] is not an object");
    }
    out.push_back((*v)[i]);
  }
  return Status::OK();
}

// A text under `name`; absent or null is the empty text.
Status readText(const Value& object, std::string_view name, std::string& out) {
  const Value* v = member(object, name);
  if (v == nullptr || v->is_null()) return Status::OK();
  if (!v->is_string()) return fail(std::string(name) + " is not a text");
  out = v->get<std::string>();
  return Status::OK();
}

// One collection of the file and the collection of State it fills.
struct Slot {
  const char* key;
  Collection* collection;
  std::vector<Object> objects;
};

// The first identifier that two objects of the list share, if any. Two rows
// of one table cannot hold the same identifier, so such a list cannot be saved.
std::optional<std::string> duplicateID(const std::vector<Object>& objects) {
  std::set<std::string> seen;
  for (const Object& object : objects) {
    std::string id = argString(object, "id");
    if (id.empty()) continue;
    if (!seen.insert(id).second) return id;
  }
  return std::nullopt;
}

}  // namespace

Status importLegacyJSON(Workspace& app) {
  std::string path = joinPath({app.workspaceDir(), "state.json"});
  auto content = readIfExists(path);
  if (!content.ok()) return content.status();
  if (!content->has_value() || trimSpace(**content).empty()) return Status::OK();

  auto invalid = [&path](const std::string& why) {
    return fail("invalid legacy state " + path + ": " + why);
  };
  auto parsed = parseJSON(**content);
  if (!parsed.ok()) return invalid(parsed.message());
  Value file = parsed->is_null() ? Value::object() : std::move(*parsed);
  if (!file.is_object()) return invalid("the content is not an object");

  std::string version, workspace, updatedAt;
  Status s = readText(file, "version", version);
  if (s.ok()) s = readText(file, "workspace", workspace);
  if (s.ok()) s = readText(file, "updated_at", updatedAt);
  if (!s.ok()) return invalid(s.message());

  State& state = app.state;
  std::vector<Slot> slots = {
      {"records", &state.records, {}},           {"artifacts", &state.artifacts, {}},
      {"capabilities", &state.capabilities, {}}, {"actions", &state.actions, {}},
      {"triggers", &state.triggers, {}},         {"runs", &state.runs, {}},
      {"proposals", &state.proposals, {}},       {"packages", &state.packages, {}}};
  for (Slot& slot : slots) {
    s = readList(file, slot.key, slot.key, slot.objects);
    if (!s.ok()) return invalid(s.message());
  }
  std::vector<Object> abilities;
  s = readList(file, "abilities", "abilities", abilities);
  if (!s.ok()) return invalid(s.message());

  const Value* fabric = member(file, "fabric");
  if (fabric != nullptr && !fabric->is_null() && !fabric->is_object()) {
    return invalid("fabric is not an object");
  }
  FabricState& f = state.fabric;
  for (auto [key, collection] :
       std::vector<std::pair<const char*, Collection*>>{{"agents", &f.agents},
                                                        {"sessions", &f.sessions},
                                                        {"events", &f.events},
                                                        {"messages", &f.messages},
                                                        {"claims", &f.claims},
                                                        {"health", &f.health},
                                                        {"receipts", &f.receipts},
                                                        {"evidence", &f.evidence}}) {
    Slot slot{key, collection, {}};
    if (fabric != nullptr && fabric->is_object()) {
      s = readList(*fabric, key, std::string("fabric.") + key, slot.objects);
      if (!s.ok()) return invalid(s.message());
    }
    slots.push_back(std::move(slot));
  }

  // The older files name the capabilities list "abilities".
  Slot& capabilities = slots[2];
  if (capabilities.objects.empty()) capabilities.objects = std::move(abilities);

  // Another process may be taking the same file over: which collections are
  // empty is decided under the write lock, against what is committed.
  s = app.beginCall(true);
  if (!s.ok()) return s;
  if (!state.records.empty() || !state.artifacts.empty() || !state.capabilities.empty()) {
    app.endCall();
    return Status::OK();
  }
  for (const Slot& slot : slots) {
    if (!slot.collection->empty()) continue;
    if (auto id = duplicateID(slot.objects)) {
      app.endCall();
      return invalid(std::string(slot.key) + " holds the id " + *id + " more than once");
    }
  }

  // A collection the database already holds is kept as it is: only empty
  // collections are filled from the file.
  for (Slot& slot : slots) {
    if (slot.collection->empty() && !slot.objects.empty()) {
      Status taken = slot.collection->assign(std::move(slot.objects));
      if (!taken.ok()) {
        app.endCall();
        return invalid(taken.message());
      }
    }
  }
  if (!version.empty()) state.version = version;
  if (!workspace.empty()) state.workspace = workspace;
  s = app.save();
  app.endCall();
  return s;
}

}  // namespace sorrel
