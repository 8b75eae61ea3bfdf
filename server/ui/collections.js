// Artifacts with their links, and actions with their definitions and the
// receipts of their runs.
import { call, exactTerm, lookup, workspaceCounts } from './api.js';
import {
  h, heading, section, muted, route, statusBadge, timeText, objectLink, idCode, table, text, has,
  prose, fields, formatCount, plural,
  kRankedOrder,
} from './dom.js';
import { loadPage, pager, pageParam, kPageSize } from './paging.js';
import { filterForm } from './filters.js';
import { queryWords, snippet } from './snippets.js';
import { emptyList } from './states.js';
import { receiptView } from './runs.js';

function otherFields(object, shown) {
  const extra = Object.keys(object).filter((k) => !shown.has(k)).sort().map((k) => [k, object[k]]);
  return extra.length ? section('Other fields', fields(extra)) : null;
}

function searchOnly(path, params, label) {
  return filterForm({
    path, params, label, keep: { match: params.get('match') || '' },
    fields: [{ name: 'q', label: 'Search', kind: 'search' }],
  });
}

// Artifacts are listed through the context search, which pages each
// collection on its own. Without a search the workspace's artifact count is
// known, so the newest come first; a search gives no count, so one item more
// than the page tells whether another page follows, and the order is the
// tool's (oldest first, or most relevant first where the tool ranks).
export async function renderArtifacts({ params, announce }) {
  const page = pageParam(params);
  const q = params.get('q') || '';
  const ranked = params.get('match') === 'any' && q !== '';
  let items;
  let total = null;
  let hasMore = false;
  if (!q) {
    const status = await workspaceCounts();
    total = status.artifact_count;
    ({ items } = await loadPage({
      page, newestFirst: true, pageSize: kPageSize,
      fetchPage: async (offset, limit) => {
        const context = await call('get_relevant_context', { task: '', offset, limit });
        return { items: context.artifacts, total };
      },
    }));
  } else {
    const context = await call('get_relevant_context', {
      task: q, match: ranked ? 'any' : 'all', offset: page * kPageSize, limit: kPageSize + 1,
    });
    items = context.artifacts.slice(0, kPageSize);
    hasMore = context.artifacts.length > kPageSize;
  }
  const words = queryWords(q);
  let summary;
  if (total !== null) summary = `${plural(total, 'artifact')}. Newest first.`;
  else summary = `${formatCount(page * kPageSize + items.length)}${hasMore ? '+' : ''} artifacts match. ${ranked ? `${kRankedOrder}.` : 'Oldest first.'}`;
  if (q) announce(summary, { visible: false });
  return h('div', {},
    heading('Artifacts'),
    searchOnly('artifacts', params, 'Search artifacts'),
    h('p', { class: 'summary' }, summary),
    items.length === 0 ? emptyList({
      filtered: Boolean(q), noun: 'artifact', clearHref: route('artifacts'),
      arrives: 'An agent stores artifacts (paths, snippets, documents) with store_artifact and ties them to records, capabilities and runs with link_artifact.',
    }) : table('Artifacts', [
      ['Title', (a) => h('div', {}, objectLink(a.id, 'artifact', text(a.title) || text(a.id)), snippet(a, words))],
      ['Kind', (a) => text(a.kind)],
      ['Status', (a) => statusBadge(a.status)],
      ['Links', (a) => formatCount(Array.isArray(a.links) ? a.links.length : 0)],
      ['Updated', (a) => timeText(a.updated_at)],
    ], items),
    pager({
      page, shown: items.length, total, hasMore,
      label: 'Artifact pages', hrefFor: (p) => route('artifacts', { ...Object.fromEntries(params), page: p }),
    }));
}

const kArtifactKeys = new Set(['id', 'title', 'kind', 'status', 'body', 'links', 'created_at', 'updated_at', 'workspace', 'scope', 'name', 'path', 'content', 'summary']);

export async function renderArtifact({ id }) {
  const artifact = await lookup('get_artifact', { id }, 'artifact', id);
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

export async function renderActions({ params, announce }) {
  const page = pageParam(params);
  const q = params.get('q') || '';
  let enabled = false;
  const { items, total } = await loadPage({
    page, newestFirst: true,
    fetchPage: async (offset, limit) => {
      const result = await call('list_actions', { q, offset, limit });
      enabled = result.execution_enabled;
      return { items: result.actions, total: result.total };
    },
  });
  const summary = `${plural(total, 'action')}${q ? (total === 1 ? ' matches' : ' match') : ''}. Newest first.`;
  if (q) announce(summary, { visible: false });
  const words = queryWords(q);
  return h('div', {},
    heading('Actions'),
    h('p', {}, enabled
      ? 'This server was started with execution enabled: agents may run command and script actions. This page never runs them.'
      : 'Execution is disabled on this server: command and script actions cannot run. This page never runs them.'),
    searchOnly('actions', params, 'Search actions'),
    h('p', { class: 'summary' }, summary),
    items.length === 0 ? emptyList({
      filtered: Boolean(q), noun: 'action', clearHref: route('actions'),
      arrives: 'An agent defines manual, command and script actions with create_action.',
    }) : table('Actions', [
      ['Title', (a) => h('div', {}, objectLink(a.id, 'action', text(a.title) || text(a.id)), snippet(a, words))],
      ['Type', (a) => text(a.type)],
      ['Command', (a) => (has(a.command) ? h('code', {}, text(a.command)) : '')],
      ['Status', (a) => statusBadge(a.status)],
      ['Created', (a) => timeText(a.created_at)],
    ], items),
    pager({ page, shown: items.length, total, label: 'Action pages', hrefFor: (p) => route('actions', { q, page: p }) }));
}

const kActionKeys = new Set(['id', 'title', 'name', 'type', 'body', 'description', 'summary', 'command', 'args', 'script', 'cwd', 'timeout_seconds', 'instructions', 'kind', 'status', 'workspace', 'scope', 'created_at', 'updated_at', 'risk']);

export async function renderAction({ id }) {
  const action = await lookup('get_action', { id }, 'action', id);
  const receipts = await loadPage({
    page: 0, newestFirst: true, pageSize: 10,
    fetchPage: async (offset, limit) => {
      const result = await call('list_runs', { kind: 'action_receipt', q: exactTerm(id), offset, limit });
      return { items: result.receipts, total: result.count };
    },
  });
  const own = receipts.items.filter((r) => text(r.action_id) === id || text(r.result && r.result.action_id) === text(action.id));
  return h('article', {},
    heading(text(action.title) || text(action.id)),
    h('p', { class: 'meta' }, `type ${text(action.type)} · `, idCode(action.id), has(action.name) ? [' · name ', h('code', {}, text(action.name))] : null,
      ' · created ', timeText(action.created_at)),
    section('Definition',
      fields([['description', action.body], ['instructions', action.instructions], ['command', action.command], ['args', action.args],
        ['working directory', action.cwd], ['time limit (seconds)', action.timeout_seconds], ['risk', action.risk]]),
      has(action.script) ? h('div', {}, h('h3', {}, 'Script'), h('pre', { class: 'output', tabindex: '0', role: 'region', 'aria-label': 'Script' }, text(action.script))) : null),
    otherFields(action, kActionKeys),
    section('Recent receipts', own.length === 0 ? muted('This action has no receipts among the ten newest that mention it.')
      : h('div', {}, own.map(receiptView)), h('p', {}, h('a', { href: route('receipts', { q: id }) }, 'All receipts that mention this action'))));
}
