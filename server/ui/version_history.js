// A capability's history from its version snapshots and its lifecycle keys,
// with each change given to what made it.
//
// A snapshot is the capability as it was just before one refinement. Between
// two snapshots lie that refinement and any promotions, deprecation or
// supersession made before the next one; after the last snapshot lie the
// last refinement and whatever happened since. The lifecycle tools keep their
// own traces (a promotion appends to `transitions`, with the status it left;
// a deprecation sets `deprecated_at` and `deprecation_reason`; a supersession
// sets `superseded_by`), so those changes are taken out of the difference and
// shown on their own, at their own time and with their own reason. What is
// left is what the refinement changed.
//
// Ordering uses the structure, not the clock: timestamps have whole seconds,
// and a script refines and promotes within one.
//
// No DOM here: the page renders what this gives.

// Keys a snapshot sets over the capability's own: they say when and what the
// snapshot is, not what the capability was.
const kSnapshotKeys = new Set(['id', 'kind', 'capability_id', 'created_at', 'updated_at']);

function given(value) {
  return value !== undefined && value !== null && value !== '';
}

function textOf(value) {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

function transitionsOf(state) {
  return state && Array.isArray(state.transitions) ? state.transitions : [];
}

// The status a lifecycle event leaves.
const kResult = { promotion: 'active', deprecation: 'deprecated', supersession: 'superseded' };

// The promotions, deprecation and supersession made between `start` (a state,
// or null for the draft) and `end`, in the order they happened.
export function lifecycleBetween(start, end) {
  const events = [];
  const before = transitionsOf(start);
  transitionsOf(end).slice(before.length).forEach((t) => {
    const entry = t && typeof t === 'object' ? t : {};
    events.push({
      type: 'promotion', at: textOf(entry.at), from: textOf(entry.from), to: textOf(entry.to) || 'active',
      reason: textOf(entry.reason), evidence: textOf(entry.evidence_id),
    });
  });
  if (given(end.deprecated_at) && (!start || !same(start.deprecated_at, end.deprecated_at)
      || !same(start.deprecation_reason, end.deprecation_reason))) {
    events.push({ type: 'deprecation', at: textOf(end.deprecated_at), reason: textOf(end.deprecation_reason) });
  }
  if (given(end.superseded_by) && (!start || !same(start.superseded_by, end.superseded_by))) {
    // Superseding keeps no time of its own; when it was the last change before
    // `end`, `end.updated_at` is its time.
    const last = textOf(end.status) === 'superseded';
    events.push({ type: 'supersession', at: last ? textOf(end.updated_at) : '', successor: textOf(end.superseded_by) });
  }
  const endStatus = textOf(end.status);
  const order = events.map((event, index) => ({ event, index }));
  order.sort((a, b) => {
    if (a.event.at && b.event.at && a.event.at !== b.event.at) return a.event.at < b.event.at ? -1 : 1;
    // Within one second: the change that left the final status came last.
    const lastA = kResult[a.event.type] === endStatus ? 1 : 0;
    const lastB = kResult[b.event.type] === endStatus ? 1 : 0;
    return lastA - lastB || a.index - b.index;
  });
  return order.map(({ event }) => event);
}

function restore(state, from, key) {
  if (from && key in from) state[key] = from[key];
  else delete state[key];
}

// The capability as the refinement that `snapshot` preceded left it, from the
// state that followed (`end`) with the lifecycle `events` undone.
export function stateAfterRefinement(snapshot, end, events) {
  const after = { ...end };
  const types = new Set(events.map((e) => e.type));
  if (types.has('promotion')) {
    restore(after, snapshot, 'transitions');
    restore(after, snapshot, 'promoted_at');
  }
  if (types.has('deprecation')) {
    restore(after, snapshot, 'deprecated_at');
    restore(after, snapshot, 'deprecation_reason');
  }
  if (types.has('supersession')) restore(after, snapshot, 'superseded_by');
  if (events.length > 0) {
    // A promotion records the status it left, which is the refinement's own.
    if (events[0].type === 'promotion') after.status = events[0].from;
    else restore(after, snapshot, 'status');
  }
  return after;
}

// The keys whose values differ between two states, with both values.
export function changes(before, after) {
  const keys = new Set([...Object.keys(before), ...Object.keys(after)]);
  return [...keys].filter((k) => !kSnapshotKeys.has(k) && !same(before[k], after[k])).sort()
    .map((key) => ({ key, before: before[key], after: after[key], hadBefore: key in before, hasAfter: key in after }));
}

// Gives each lifecycle event the status it left, starting from `status`.
function withFrom(events, status) {
  let current = status;
  return events.map((event) => {
    const from = event.type === 'promotion' ? event.from : current;
    current = kResult[event.type];
    return { ...event, from };
  });
}

// The timeline of one page of snapshots.
//   capability: as it is now.
//   snapshots: the page's snapshots, oldest first, followed by the first
//     snapshot of the next page when there is one (`hasNext`).
//   firstNumber: the number of the page's first refinement (1 on the first
//     page, which also shows the drafting and what came before the first
//     refinement).
// Entries: {type: 'drafted', at}; {type: 'refinement', number, at, snapshot,
// changes, lastState: 'now' | 'next'}; and lifecycle entries {type:
// 'promotion' | 'deprecation' | 'supersession', at, from, reason, evidence,
// successor}.
export function versionTimeline(capability, snapshots, { firstNumber = 1, hasNext = false } = {}) {
  const entries = [];
  const shown = hasNext ? snapshots.slice(0, -1) : snapshots;
  if (firstNumber === 1) {
    entries.push({ type: 'drafted', at: textOf(capability.created_at) });
    const firstEnd = snapshots[0] || capability;
    const early = lifecycleBetween(null, firstEnd);
    entries.push(...withFrom(early, 'draft'));
  }
  shown.forEach((snapshot, i) => {
    const next = snapshots[i + 1];
    const end = next || capability;
    const events = lifecycleBetween(snapshot, end);
    const after = stateAfterRefinement(snapshot, end, events);
    entries.push({
      type: 'refinement', number: firstNumber + i, at: textOf(snapshot.created_at), snapshot,
      changes: changes(snapshot, after), lastState: next ? 'next' : 'now',
    });
    entries.push(...withFrom(events, textOf(after.status)));
  });
  return entries;
}
