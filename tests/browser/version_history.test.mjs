// The page's reading of a capability's history (server/ui/version_history.js),
// on histories that the browser test's workspace does not hold: several
// lifecycle changes between two refinements, a refinement that changed the
// status itself, and changes within one second.
import { test } from "node:test";
import assert from "node:assert/strict";
import { versionTimeline } from "../../server/ui/version_history.js";

const T = (s) => `2026-03-02T10:00:${String(s).padStart(2, "0")}Z`;

// A snapshot: the capability as it was, with the keys a snapshot sets.
function snapshot(state, at) {
  return { ...state, id: `capability_version_${at}`, kind: "capability_version", capability_id: "cap", created_at: T(at) };
}

// The timeline in short: "type" or "type:changed,keys" or "type:from>to".
function brief(entries) {
  return entries.map((e) => {
    if (e.type === "refinement") return `refinement:${e.changes.map((c) => c.key).join(",")}`;
    if (e.type === "drafted") return "drafted";
    return `${e.type}:${e.from}`;
  });
}

const draft = { id: "cap", kind: "capability", title: "T", purpose: "P", status: "draft", version: "0.1.0", created_at: T(0), updated_at: T(0) };
const promotion = (from, at, reason = "ok") => ({ from, to: "active", reason, evidence_id: "", at: T(at) });

const cases = [
  {
    name: "never refined, promoted twice and deprecated in one second",
    now: { ...draft, status: "deprecated", promoted_at: T(1), transitions: [promotion("draft", 1), promotion("active", 1)], deprecated_at: T(1), deprecation_reason: "old", updated_at: T(1) },
    snapshots: [],
    expected: ["drafted", "promotion:draft", "promotion:active", "deprecation:active"],
  },
  {
    name: "a refinement, then a promotion and a supersession before the next one",
    now: { ...draft, title: "T3", status: "superseded", superseded_by: "cap2", promoted_at: T(2), transitions: [promotion("draft", 2)], updated_at: T(4) },
    snapshots: [
      snapshot(draft, 1),
      snapshot({ ...draft, title: "T2", status: "superseded", superseded_by: "cap2", promoted_at: T(2), transitions: [promotion("draft", 2)], updated_at: T(3) }, 4),
    ],
    expected: ["drafted", "refinement:title", "promotion:draft", "supersession:active", "refinement:title"],
  },
  {
    name: "a refinement that set the status, then a promotion: the promotion left the refined status",
    now: { ...draft, status: "active", promoted_at: T(3), transitions: [promotion("testing", 3)], updated_at: T(3) },
    snapshots: [snapshot(draft, 2)],
    expected: ["drafted", "refinement:status", "promotion:testing"],
  },
  {
    name: "a refinement after a deprecation keeps the deprecation out of its difference",
    now: { ...draft, purpose: "P2", status: "deprecated", deprecated_at: T(1), deprecation_reason: "r", updated_at: T(2) },
    snapshots: [snapshot({ ...draft, status: "deprecated", deprecated_at: T(1), deprecation_reason: "r", updated_at: T(1) }, 2)],
    expected: ["drafted", "deprecation:draft", "refinement:purpose"],
  },
  {
    name: "deprecated again after a promotion: the last change left the final status",
    now: { ...draft, status: "deprecated", deprecated_at: T(5), deprecation_reason: "again", promoted_at: T(5), transitions: [promotion("deprecated", 5)], updated_at: T(5) },
    snapshots: [snapshot({ ...draft, status: "deprecated", deprecated_at: T(1), deprecation_reason: "first", updated_at: T(1) }, 2)],
    expected: ["drafted", "deprecation:draft", "refinement:", "promotion:deprecated", "deprecation:active"],
  },
];

for (const c of cases) {
  test(`history: ${c.name}`, () => {
    assert.deepEqual(brief(versionTimeline(c.now, c.snapshots)), c.expected);
  });
}

test("history: a later page starts with its own refinements and ends at the next page's first snapshot", () => {
  const states = [1, 2, 3].map((n) => snapshot({ ...draft, title: `T${n}`, updated_at: T(n) }, n + 1));
  const now = { ...draft, title: "T4", updated_at: T(4) };
  const page = versionTimeline(now, states.slice(1), { firstNumber: 2, hasNext: true });
  assert.deepEqual(page.map((e) => `${e.type} ${e.number}`), ["refinement 2"]);
  assert.deepEqual(page[0].changes.map((c) => [c.key, c.before, c.after]), [["title", "T2", "T3"]]);
  const last = versionTimeline(now, states.slice(2), { firstNumber: 3 });
  assert.deepEqual(last.map((e) => [e.number, e.lastState]), [[3, "now"]]);
});
