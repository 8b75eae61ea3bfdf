// Artifacts with their links, actions with their definitions, runs with their
// steps, and the receipts of single action runs with their output.
import { call, exactTerm } from './api.js';
import {
  h, heading, section, muted, route, statusBadge, timeText, objectLink, idCode, table, text, has,
  prose, fields, valueView, outputBlock, formatCount,
} from './dom.js';
import { labelled, input, select } from './forms.js';
import { loadPage, pager, pageParam, kPageSize } from './paging.js';

function searchOnly(path, params, label) {
  const q = input('q', params.get('q') || '', { type: 'search' });
  const form = h('form', { class: 'filters', 'aria-label': label }, labelled('Search', q), h('button', { type: 'submit' }, 'Apply'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    window.location.hash = route(path, { q: q.value.trim() });
  });
  return form;
}

function otherFields(object, shown) {
  const extra = Object.keys(object).filter((k) => !shown.has(k)).sort().map((k) => [k, object[k]]);
  return extra.length ? section('Other fields', fields(extra)) : null;
}

// Artifacts are listed through the context search, which pages each
// collection on its own; one item more than the page tells whether another
// page follows.
export async function renderArtifacts({ params }) {
  const page = pageParam(params);
  const q = params.get('q') || '';
  const [context, status] = await Promise.all([
    call('get_relevant_context', { task: q, offset: page * kPageSize, limit: kPageSize + 1 }),
    q ? null : call('runtime_status'),
  ]);
  const items = context.artifacts.slice(0, kPageSize);
  return h('div', {},
    heading('Artifacts'),
    searchOnly('artifacts', params, 'Search artifacts'),
    items.length === 0 ? muted('No artifact matches.') : table('Artifacts', [
      ['Title', (a) => objectLink(a.id, 'artifact', text(a.title) || text(a.id))],
      ['Kind', (a) => text(a.kind)],
      ['Status', (a) => statusBadge(a.status)],
      ['Links', (a) => formatCount(Array.isArray(a.links) ? a.links.length : 0)],
      ['Updated', (a) => timeText(a.updated_at)],
    ], items),
    pager({
      page, shown: items.length, total: status ? status.artifact_count : null, hasMore: context.artifacts.length > kPageSize,
      label: 'Artifact pages', hrefFor: (p) => route('artifacts', { q, page: p }),
    }));
}

const kArtifactKeys = new Set(['id', 'title', 'kind', 'status', 'body', 'links', 'created_at', 'updated_at', 'workspace', 'scope', 'name', 'path', 'content', 'summary']);

export async function renderArtifact({ id }) {
  const artifact = await call('get_artifact', { id });
  const links = Array.isArray(artifact.links) ? artifact.links : [];
  return h('article', {},
    heading(text(artifact.title) || text(artifact.id)),
    h('p', { class: 'meta' }, statusBadge(artifact.status), ` kind ${text(artifact.kind)} · `, idCode(artifact.id),
      ' · updated ', timeText(artifact.updated_at)),
    section('Content',
      fields([['name', artifact.name], ['path', artifact.path], ['summary', artifact.summary]]),
      prose(artifact.body, 'Body'),
      has(artifact.content) && artifact.content !== artifact.body ? h('div', {}, h('h3', {}, 'Content'), prose(artifact.content, 'Content')) : null),
    section('Links', links.length === 0 ? muted('No links.') : table('Links', [
      ['Relation', (l) => text(l.relation)],
      ['Target', (l) => objectLink(l.target_id, l.target_kind)],
      ['Target kind', (l) => text(l.target_kind) || h('span', { class: 'muted' }, 'not given')],
      ['Linked', (l) => timeText(l.at)],
    ], links)),
    otherFields(artifact, kArtifactKeys));
}

export async function renderActions({ params }) {
  const page = pageParam(params);
  const q = params.get('q') || '';
  const result = await call('list_actions', { q, offset: page * kPageSize, limit: kPageSize });
  return h('div', {},
    heading('Actions'),
    h('p', {}, result.execution_enabled
      ? 'This server was started with execution enabled: agents may run command and script actions. This page never runs them.'
      : 'Execution is disabled on this server: command and script actions cannot run. This page never runs them.'),
    searchOnly('actions', params, 'Search actions'),
    result.actions.length === 0 ? muted('No action matches.') : table('Actions', [
      ['Title', (a) => objectLink(a.id, 'action', text(a.title) || text(a.id))],
      ['Type', (a) => text(a.type)],
      ['Command', (a) => (has(a.command) ? h('code', {}, text(a.command)) : '')],
      ['Status', (a) => statusBadge(a.status)],
      ['Created', (a) => timeText(a.created_at)],
    ], result.actions),
    pager({ page, shown: result.actions.length, total: result.total, label: 'Action pages', hrefFor: (p) => route('actions', { q, page: p }) }));
}

const kActionKeys = new Set(['id', 'title', 'name', 'type', 'body', 'description', 'summary', 'command', 'args', 'script', 'cwd', 'timeout_seconds', 'instructions', 'kind', 'status', 'workspace', 'scope', 'created_at', 'updated_at', 'risk']);

function receiptView(receipt) {
  const result = receipt.result && typeof receipt.result === 'object' ? receipt.result : {};
  return h('article', { class: 'receipt' },
    h('h3', {}, text(receipt.title) || text(receipt.id)),
    h('p', { class: 'meta' }, statusBadge(receipt.status), ' · action ', objectLink(receipt.action_id, 'action'),
      ' · ', timeText(receipt.created_at), ' · ', idCode(receipt.id)),
    fields([['command', result.command], ['args', result.args], ['error', result.error], ['instructions', result.instructions]]),
    has(result.output) || result.status !== 'manual'
      ? h('div', {}, h('h4', {}, 'Output'), has(result.output) ? outputBlock(result.output, `Output of ${text(receipt.title)}`) : muted('No output.'))
      : null);
}

export async function renderAction({ id }) {
  const action = await call('get_action', { id });
  const receipts = await call('list_runs', { kind: 'action_receipt', q: exactTerm(id), limit: 10 });
  const own = receipts.receipts.filter((r) => text(r.action_id) === id || text(r.result && r.result.action_id) === text(action.id));
  return h('article', {},
    heading(text(action.title) || text(action.id)),
    h('p', { class: 'meta' }, `type ${text(action.type)} · `, idCode(action.id), has(action.name) ? [' · name ', h('code', {}, text(action.name))] : null,
      ' · created ', timeText(action.created_at)),
    section('Definition',
      fields([['description', action.body], ['instructions', action.instructions], ['command', action.command], ['args', action.args],
        ['working directory', action.cwd], ['time limit (seconds)', action.timeout_seconds], ['risk', action.risk]]),
      has(action.script) ? h('div', {}, h('h3', {}, 'Script'), outputBlock(action.script, 'Script')) : null),
    otherFields(action, kActionKeys),
    section('Recent receipts', own.length === 0 ? muted('This action has no receipts among the ten newest that mention it.')
      : h('div', {}, own.map(receiptView)), h('p', {}, h('a', { href: route('receipts', { q: id }) }, 'All receipts that mention this action'))));
}

function runFilters(path, params, statuses, label) {
  const status = select('status', [['', 'any status'], ...statuses.map((s) => [s, s])], params.get('status') || '');
  const q = input('q', params.get('q') || '', { type: 'search' });
  const form = h('form', { class: 'filters', 'aria-label': label }, labelled('Status', status), labelled('Search', q), h('button', { type: 'submit' }, 'Apply'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    window.location.hash = route(path, { status: status.value, q: q.value.trim() });
  });
  return form;
}

// Runs and receipts, newest first.
async function newestRuns(params, extra, key) {
  const page = pageParam(params);
  const base = { ...extra };
  if (params.get('status')) base.status = params.get('status');
  if (params.get('q')) base.q = params.get('q');
  const loaded = await loadPage({
    page, newestFirst: true,
    fetchPage: async (offset, limit) => {
      const result = await call('list_runs', { ...base, offset, limit });
      return { items: result[key], total: result.count };
    },
  });
  return { ...loaded, page, base };
}

export async function renderRuns({ params }) {
  const { items, total, page, base } = await newestRuns(params, {}, 'runs');
  return h('div', {},
    heading('Runs'),
    runFilters('runs', params, ['running', 'completed', 'failed'], 'Filter runs'),
    items.length === 0 ? muted('No run matches.') : table('Runs, newest first', [
      ['Title', (r) => objectLink(r.id, 'run', text(r.title) || text(r.id))],
      ['Status', (r) => statusBadge(r.status)],
      ['Capability', (r) => objectLink(r.capability_id, 'capability')],
      ['Steps', (r) => formatCount(Array.isArray(r.steps) ? r.steps.length : 0)],
      ['Started', (r) => timeText(r.created_at)],
      ['Completed', (r) => timeText(r.completed_at)],
    ], items),
    pager({ page, shown: items.length, total, label: 'Run pages', hrefFor: (p) => route('runs', { ...base, page: p }) }));
}

function payloadView(payload) {
  if (!payload || typeof payload !== 'object' || Object.keys(payload).length === 0) return muted('No payload.');
  const rest = { ...payload };
  delete rest.output;
  return h('div', {},
    has(payload.output) ? outputBlock(payload.output, 'Step output') : null,
    Object.keys(rest).length ? fields(Object.keys(rest).sort().map((k) => [k, rest[k]])) : null);
}

export async function renderRun({ id }) {
  const run = await call('get_run', { id });
  const steps = Array.isArray(run.steps) ? run.steps : [];
  return h('article', {},
    heading(text(run.title) || text(run.id)),
    h('p', { class: 'meta' }, statusBadge(run.status), ' · capability ', objectLink(run.capability_id, 'capability'),
      ' · ', idCode(run.id), ' · started ', timeText(run.created_at), ' · completed ', timeText(run.completed_at)),
    section('Input', valueView(run.input)),
    section('Steps', steps.length === 0 ? muted('No steps recorded.') : h('ol', { class: 'timeline', 'aria-label': 'Steps' },
      steps.map((step, i) => h('li', {}, h('h3', {}, `${i + 1}. ${text(step.label)}`, ' ', timeText(step.at)),
        step.payload && has(step.payload.status) ? statusBadge(step.payload.status) : null,
        payloadView(step.payload))))),
    section('Output', has(run.output) ? valueView(run.output) : muted('The run has no output yet.')));
}

export async function renderReceipts({ params }) {
  const { items, total, page, base } = await newestRuns(params, { kind: 'action_receipt' }, 'receipts');
  return h('div', {},
    heading('Action receipts'),
    h('p', {}, 'Each receipt records one run of a single stored action, with what it printed. This page lists them and never runs anything.'),
    runFilters('receipts', params, ['completed', 'failed', 'manual'], 'Filter receipts'),
    items.length === 0 ? muted('No receipt matches.') : h('div', { class: 'receipts' }, items.map(receiptView)),
    pager({ page, shown: items.length, total, label: 'Receipt pages', hrefFor: (p) => route('receipts', { ...base, page: p }) }));
}
