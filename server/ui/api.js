// Tool calls through the gateway's POST /call, like any other client.
//
// The page reads with the read-only tools and changes the workspace only with
// the few operator tools below. No tool that starts a process (running an
// action or a capability) is in the lists, so no code path of the page can
// call one.
const kReadTools = new Set([
  'runtime_status', 'get_briefing', 'get_relevant_context', 'govern_workspace',
  'retrieve_records', 'get_record', 'related_records', 'govern_record',
  'find_capabilities', 'get_capability', 'govern_capability',
  'get_artifact',
  'list_actions', 'get_action', 'list_runs', 'get_run',
]);
const kOperatorTools = new Set([
  'transition_record', 'correct_record',
  'promote_capability', 'deprecate_capability', 'supersede_capability',
]);

// A failed call. `tool` names the tool; `unreachable` is true when no answer
// came at all (the server stopped, or the network refused), as opposed to the
// tool or the gateway answering with an error. The message is the tool's own.
export class ToolError extends Error {
  constructor(message, { tool = '', unreachable = false } = {}) {
    super(message);
    this.tool = tool;
    this.unreachable = unreachable;
  }
}

// The object a view was opened for does not exist: `what` is its kind as a
// person says it ("record"), `id` the identifier asked for.
export class NotFound extends Error {
  constructor(what, id) {
    super(`no ${what} ${id}`);
    this.what = what;
    this.id = id;
  }
}

// Calls a tool and gives its result; a tool's error becomes a ToolError with
// the tool's own message.
export async function call(name, args = {}) {
  if (!kReadTools.has(name) && !kOperatorTools.has(name)) {
    throw new ToolError(`the page does not call ${name}`, { tool: name });
  }
  let response;
  try {
    response = await fetch('/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ name, arguments: args }),
      cache: 'no-store',
      credentials: 'same-origin',
    });
  } catch (err) {
    throw new ToolError(`cannot reach sorrel serve at ${window.location.host}: ${err.message}`,
      { tool: name, unreachable: true });
  }
  const text = await response.text();
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ToolError(`${name}: ${text.trim() || `HTTP ${response.status}`}`, { tool: name });
  }
  if (!response.ok) {
    throw new ToolError(value && typeof value.error === 'string' ? value.error : `${name}: HTTP ${response.status}`, { tool: name });
  }
  return value;
}

// Fetches one object by identifier; the tool's "… not found" answer becomes
// NotFound, so the view can say that nothing has this identifier instead of
// reporting a failure.
export async function lookup(tool, args, what, id) {
  try {
    return await call(tool, args);
  } catch (err) {
    if (err instanceof ToolError && !err.unreachable && / not found: /.test(err.message)) {
      throw new NotFound(what, id);
    }
    throw err;
  }
}

// The search term that finds a text as a whole JSON string value (with its
// quotes), the way the tools' search sees stored objects: lower-cased JSON
// text with <, > and & escaped.
export function exactTerm(text) {
  return JSON.stringify(String(text))
    .replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026')
    .toLowerCase();
}

// The workspace's status with its counts per status and kind (runtime_status
// with its "breakdown"). The lists ask for them on every visit to fill their
// filter choices; a few seconds' reuse spares a large workspace repeated
// passes while someone types or pages. The overview asks for `fresh` counts;
// changes made from the page forget them.
const kCountsKeptMs = 5000;
const kFreshMs = 1000;
let counts = null;

export function workspaceCounts({ fresh = false } = {}) {
  // Fresh still takes an answer asked for a moment ago (the header's, when the
  // page opens on the overview).
  const kept = fresh ? kFreshMs : kCountsKeptMs;
  if (counts && Date.now() - counts.at < kept) return counts.value;
  const value = call('runtime_status', { breakdown: true });
  counts = { at: Date.now(), value };
  value.catch(() => { counts = null; });
  return value;
}

export function forgetCounts() {
  counts = null;
}
