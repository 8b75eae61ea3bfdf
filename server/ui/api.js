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

export class ToolError extends Error {}

// Calls a tool and gives its result; a tool's error becomes a ToolError with
// the tool's own message.
export async function call(name, args = {}) {
  if (!kReadTools.has(name) && !kOperatorTools.has(name)) {
    throw new ToolError(`the page does not call ${name}`);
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
    throw new ToolError(`cannot reach the gateway: ${err.message}`);
  }
  const text = await response.text();
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new ToolError(`${name}: ${text.trim() || `HTTP ${response.status}`}`);
  }
  if (!response.ok) {
    throw new ToolError(value && typeof value.error === 'string' ? value.error : `${name}: HTTP ${response.status}`);
  }
  return value;
}

// The search term that finds a text as a whole JSON string value (with its
// quotes), the way the tools' search sees stored objects: lower-cased JSON
// text with <, > and & escaped.
export function exactTerm(text) {
  return JSON.stringify(String(text))
    .replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026')
    .toLowerCase();
}
