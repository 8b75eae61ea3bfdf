// Rows written by hand: a workspace whose stored JSON texts are rewritten in
// another but equivalent form (blanks and line breaks, keys in another order,
// escapes where none are needed, numbers in exponent form) answers every read
// tool with the same bytes as before.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "format/json_text.h"
#include "format/value.h"
#include "testing/temp_dir.h"
#include "tests/e2e/harness.h"
#include "tests/e2e/tool_replies.h"

namespace sorrel::testing {
namespace {

// Relative to the directory passed as -root. The server finds the file by itself, while
// rewriteRows opens this path directly.
const char kWorkspaceDB[] = "workspaces/local-agent/sorrel.db";

// Appends one UTF-16 code unit as a six-character escape. The unit must not exceed 0xFFFF, so
// callers split larger code points into two units first. The case of the hex digits is varied
// because JSON accepts both.
void appendEscape(std::string& out, uint32_t unit, bool upper) {
  char buf[16];
  std::snprintf(buf, sizeof buf, upper ? "\\u%04X" : "\\u%04x", unit);
  out += buf;
}

// A JSON string in another spelling: every other ASCII letter and every
// non-ASCII character as a \u escape (pairs of surrogates beyond the basic
// plane), the solidus escaped, <, > and & left plain.
void appendOtherString(std::string& out, const std::string& text) {
  out += '"';
  // Counts the ASCII letters seen so far, and so decides which letters are escaped and, through
  // its remainder by 3, which escapes get upper-case hex digits.
  size_t letters = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      // The quote and the backslash must be escaped in JSON, so they take the short form and never
      // reach the letter count.
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '/') {
        out += "\\/";
      } else if (c < 0x20 || (letter && letters++ % 2 == 1)) {
        appendEscape(out, c, letters % 3 == 0);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Stored texts are valid UTF-8.
    int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. For é (C3 A9) this gives 3, and the loop below makes it (3 << 6) | 0x29 = 0xE9.
    uint32_t code = c & (0xFF >> (length + 1));
    // The & 0x3F drops the continuation marker and also the sign extension of a negative char.
    for (int k = 1; k < length; ++k) code = (code << 6) | (text[i + k] & 0x3F);
    i += length;
    if (code > 0xFFFF) {
      code -= 0x10000;
      appendEscape(out, 0xD800 + (code >> 10), false);
      appendEscape(out, 0xDC00 + (code & 0x3FF), false);
    } else {
      appendEscape(out, code, true);
    }
  }
  out += '"';
}

// JSON text of `value` in a form the system never writes: keys in reverse
// order, blanks and line breaks around every token, every number with a
// fraction and an exponent (100 as 1.00000000000000000e+02, a negative zero
// as -0.00000000000000000e+00).
void appendOtherJSON(std::string& out, const Value& value, int indent) {
  // Three blanks for each level plus three, so the members of the outermost container are already
  // indented.
  std::string pad = "\n" + std::string(static_cast<size_t>(indent) * 3 + 3, ' ');
  if (value.is_object()) {
    out += "{";
    // Entries are collected first so that they can be walked backwards. The pointers refer into
    // `value`, which stays unchanged during the call.
    std::vector<std::pair<std::string, const Value*>> entries;
    for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(it.key(), &*it);
    // The test decrements the unsigned index, so the body sees size - 1 down to 0 and an empty
    // object skips it. Index 0 is written last, which is why the comma below is left out for it.
    for (size_t i = entries.size(); i-- > 0;) {
      out += pad;
      appendOtherString(out, entries[i].first);
      out += " :\t";
      appendOtherJSON(out, *entries[i].second, indent + 1);
      if (i > 0) out += " ,";
    }
    out += "\r\n}";
  } else if (value.is_array()) {
    out += "[ ";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += " ,";
      out += pad;
      appendOtherJSON(out, value[i], indent + 1);
    }
    out += " ]";
  } else if (value.is_number()) {
    char buf[40];
    // Eighteen significant digits are enough for a double to read back exactly. Integers pass
    // through double as well; one too large for it would change here and fail the comparison in
    // rewriteRows. The longest result, about 25 characters, fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17e", value.get<double>());
    out += buf;
  } else if (value.is_string()) {
    appendOtherString(out, value.get<std::string>());
  } else {
    // Literals such as true, false and null have just one spelling in JSON, so only the blanks
    // around them can differ.
    out += value.dump();
  }
}

// Rewrites the data of every row of every item table in the other form.
// Returns how many rows were rewritten.
int rewriteRows(const std::string& file) {
  sqlite3* db = nullptr;
  // EXPECT rather than ASSERT throughout this function: the ASSERT macros return without a value
  // and need a void function.
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  std::vector<std::string> tables;
  sqlite3_stmt* stmt = nullptr;
  // The tables are found through the schema: each one with a column named data is taken, so no
  // list of names has to be kept here.
  sqlite3_prepare_v2(db,
                     "SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS "
                     "(SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'data')",
                     -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  int rewritten = 0;
  // One transaction for all tables; without it each UPDATE would commit on its own.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  for (const std::string& table : tables) {
    // The rows are copied out before any update, so the SELECT is finished and never walks a table
    // that is changing under it.
    std::vector<std::pair<int64_t, std::string>> rows;
    // A table name cannot be a bound parameter, so it is joined into the text. It comes from the
    // schema query above.
    std::string select = "SELECT rowid, data FROM " + table;
    sqlite3_prepare_v2(db, select.c_str(), -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows.emplace_back(sqlite3_column_int64(stmt, 0),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    std::string update = "UPDATE " + table + " SET data = ?1 WHERE rowid = ?2";
    sqlite3_prepare_v2(db, update.c_str(), -1, &stmt, nullptr);
    for (const auto& [rowid, data] : rows) {
      auto parsed = parseJSON(data, kMaxStoredDepth);
      EXPECT_TRUE(parsed.ok()) << table << ": " << data.substr(0, 200);
      // A row that does not parse keeps its text and is not counted.
      if (!parsed.ok()) continue;
      std::string other;
      appendOtherJSON(other, *parsed, 0);
      // The other form reads back as the same value.
      auto again = parseJSON(other, kMaxStoredDepth);
      // Comparing the serialised bytes with the stored text checks two things: the other form lost
      // nothing, and the row held exactly what toJSON writes in the first place.
      EXPECT_TRUE(again.ok() && toJSON(*again) == data) << table << ": " << other.substr(0, 400);
      // The length is passed explicitly, and SQLITE_TRANSIENT makes SQLite take its own copy of
      // `other`, which ends with this iteration.
      sqlite3_bind_text(stmt, 1, other.data(), static_cast<int>(other.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt, 2, rowid);
      EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sqlite3_errmsg(db);
      // A stepped statement must be reset before new values can be bound for the next row.
      sqlite3_reset(stmt);
      ++rewritten;
    }
    sqlite3_finalize(stmt);
  }
  EXPECT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return rewritten;
}

// An object nested `levels` deep under "d" keys, with a few values at the bottom.
std::string nestedObject(int levels) {
  std::string text;
  // Starts at 1 because the innermost object is a level itself. With levels = 3 two {"d": are
  // opened here and two braces are added below; the bottom object closes itself. `levels` must be
  // at least 1.
  for (int i = 1; i < levels; ++i) text += R"({"d":)";
  text += R"({"n":-0,"e":100,"s":"deep é"})";
  text.append(static_cast<size_t>(levels - 1), '}');
  return text;
}

// Seeds a workspace through the tools, records the replies to a list of reads, rewrites the rows
// while no server runs, and reads again. Each phase uses a new server process, so the second round
// of replies has to come from the rewritten rows and not from memory.
TEST(HandWrittenRows, EquivalentJSONInAnotherFormGivesTheSameToolResults) {
  TempDir dir;
  // Values whose spelling can vary: a negative zero, exponents, fractions, escaped quotes and
  // solidus, and characters of two and four UTF-8 bytes. It is embedded in a record, an artifact
  // and a capability; a read below searches for its big number as 1e+21.
  const std::string freeForm = R"({"count":100,"ratio":0.25,"neg":-0,"big":1e21,"tiny":1e-7,)"
                               R"("list":[1,2.5,-3,0],"text":"Café <b> & \"q\" \/ 😀 ü\n\tend"})";
  // The order matters: records, artifact, capability and action are created before the calls that
  // change, link or run them by id.
  const std::vector<std::pair<std::string, std::string>> seed = {
      {"submit_record", R"({"id":"rec_a","kind":"decision","title":"Café décision",)"
                        R"("body":"Use the cache for 100 requests","tags":["db","perf"],)"
                        R"("metadata":)" +
                            freeForm + "}"},
      {"submit_record", R"({"id":"rec_b","kind":"evidence","title":"Cache hit rate",)"
                        R"("body":"Measured 0.97 over 1e3 requests; see rec_a","tags":["db"]})"},
      {"submit_record", R"({"title":"ÜBER straße","body":"Ǆ ligature and ß","tags":["unicode"]})"},
      {"transition_record", R"({"id":"rec_a","status":"accepted","reason":"agreed"})"},
      {"correct_record",
       R"({"id":"rec_b","reason":"numbers","patch":{"measure":)" + nestedObject(120) + "}}"},
      {"supersede_record", R"({"id":"rec_b","successor":{"title":"Cache hit rate v2",)"
                           R"("body":"Measured again","tags":["db"]}})"},
      {"store_artifact", R"({"id":"art1","title":"Notes ü","content":"line1\nline2 <b>&",)"
                         R"("tags":["notes"],"extra":)" +
                             freeForm + "}"},
      {"link_artifact", R"({"id":"art1","target_id":"rec_a","relation":"supports"})"},
      {"draft_capability", R"({"id":"cap1","title":"Deploy the cache","purpose":"Roll out",)"
                           R"("steps":["build","ship"],"inputs":{"replicas":3,"factor":-0},)"
                           R"("actions":[{"id":"cap1.step","type":"manual",)"
                           R"("instructions":"Check the dashboard é"}]})"},
      {"refine_capability",
       R"({"id":"cap1","patch":{"summary":"Roll out safely","limits":)" + freeForm + "}}"},
      {"create_action", R"({"id":"act1","type":"manual","title":"Manual check",)"
                        R"("instructions":"Look at the graphs","inputs":{"n":100}})"},
      {"run_action", R"({"id":"act1"})"},
      {"run_capability", R"({"id":"cap1","allow_draft_run":true,"input":{"n":1e2}})"},
  };
  // Declared outside the block because the server makes up this id and the reads below need it
  // after that server is gone.
  std::string runID;
  {
    Server server({"mcp", "-root", dir.path()});
    for (const auto& [tool, args] : seed) {
      std::string reply = server.call(tool, args);
      // Stops at the first call without a result member, since later calls build on the earlier
      // ones.
      ASSERT_NE(reply.find("\"result\""), std::string::npos) << tool << ": " << reply;
    }
    Value run = toolResult(server.call("start_capability_run", R"({"capability_id":"cap1"})"));
    runID = argString(run, "id");
    // Much deeper than the patch of 120 levels above, so deep nesting is also rewritten and read
    // back.
    const std::string step =
        R"({"run_id":")" + runID + R"(","label":"deep","payload":)" + nestedObject(300) + "}";
    ASSERT_NE(server.call("record_run_step", step).find("\"result\""), std::string::npos);
    ASSERT_NE(server
                  .call("complete_capability_run",
                        R"({"run_id":")" + runID + R"(","output":{"ok":true,"n":-0}})")
                  .find("\"result\""),
              std::string::npos);
    // Waits until the child has ended, so the next process starts on a workspace nobody else is
    // using.
    EXPECT_EQ(server.finish(), 0);
  }

  // Both rounds send this list in the same order, and replies are compared by position.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"sorrel.agent_bootstrap", R"({"task":"cache décision"})"},
      {"runtime_status", "{}"},
      {"get_relevant_context", R"({"task":"cache"})"},
      {"get_relevant_context", R"({"task":"CAFÉ"})"},
      {"get_bootstrap", "{}"},
      {"get_briefing", "{}"},
      {"get_context_pack", R"({"task":"cache"})"},
      {"retrieve_records", "{}"},
      {"retrieve_records", R"({"query":"cache"})"},
      {"retrieve_records", R"({"q":"café"})"},
      {"retrieve_records", R"({"q":"straße"})"},
      {"retrieve_records", R"({"q":"deep é"})"},
      {"retrieve_records", R"({"query":"1e+21"})"},
      {"retrieve_records", R"({"kind":"decision"})"},
      {"retrieve_records", R"({"status":"accepted"})"},
      {"retrieve_records", R"({"tags":["db"]})"},
      {"get_record", R"({"id":"rec_a"})"},
      {"get_record", R"({"id":"rec_b"})"},
      {"related_records", R"({"id":"rec_a"})"},
      {"search_artifacts", "{}"},
      {"search_artifacts", R"({"q":"notes"})"},
      {"search_artifacts", R"({"query":"cache"})"},
      // Search runs over the writer's text, where < is \u003c, whatever the row holds.
      {"search_artifacts", R"({"q":"\u003cb\u003e"})"},
      {"search_artifacts", R"({"q":"\\u003cb\\u003e"})"},
      {"get_artifact", R"({"id":"art1"})"},
      {"find_capabilities", "{}"},
      {"find_capabilities", R"({"q":"deploy"})"},
      {"get_capability", R"({"id":"cap1"})"},
      {"list_actions", "{}"},
      {"list_actions", R"({"q":"graphs"})"},
      {"get_action", R"({"id":"act1"})"},
      {"list_runs", "{}"},
      {"list_runs", R"({"q":"deep"})"},
      {"list_runs", R"({"kind":"action_receipt"})"},
      {"get_run", R"({"id":")" + runID + R"("})"},
      {"govern_record", R"({"id":"rec_a"})"},
      {"govern_capability", R"({"id":"cap1"})"},
      {"govern_workspace", "{}"},
  };
  // Each round starts its own Server, whose request ids begin at 1 again. The ids are part of the
  // reply line, so sharing one server would make the bytes differ.
  auto readAll = [&] {
    std::vector<std::string> replies;
    Server server({"mcp", "-root", dir.path()});
    for (const auto& [tool, args] : reads) {
      std::string reply = server.call(tool, args);
      // The one field that legitimately differs: runtime_status reports
      // when the process loaded the workspace.
      size_t loaded = reply.find(R"(\"updated_at\": \")");
      if (tool == "runtime_status" && loaded != std::string::npos) {
        // The tool's JSON sits inside a JSON string, hence the backslashes in the pattern. The
        // sample time only supplies a length: the field name and a time up to its Z are replaced,
        // and the rest of the reply is still compared.
        reply.replace(loaded, std::string(R"(\"updated_at\": \"2024-01-01T00:00:00Z)").size(),
                      "load time");
      }
      replies.push_back(reply);
    }
    EXPECT_EQ(server.finish(), 0);
    return replies;
  };
  std::vector<std::string> before = readAll();
  for (size_t i = 0; i < reads.size(); ++i) {
    // Without this check a read that failed the same way in both rounds would pass the comparison.
    EXPECT_NE(before[i].find("\"result\""), std::string::npos)
        << reads[i].first << " " << reads[i].second << ": " << before[i].substr(0, 300);
  }

  // Guards against an empty proof: had no rows been rewritten, the two rounds would agree
  // trivially.
  EXPECT_GE(rewriteRows(dir / kWorkspaceDB), 14);
  std::vector<std::string> after = readAll();
  // Must hold before the loop indexes both vectors.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(after[i], before[i]) << reads[i].first << " " << reads[i].second;
  }
}

}  // namespace
}  // namespace sorrel::testing
