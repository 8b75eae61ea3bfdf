// The search over the whole workspace, results grouped by kind with how many
// of each match, and the view that finds an identifier of unknown kind.
import { call, exactTerm } from './api.js';
import {
  h, heading, muted, route, statusBadge, timeText, objectLink, objectHref, text, errorBox, formatCount,
  kRankedOrder,
} from './dom.js';
import { labelled, input } from './forms.js';
import { navigate, afterTyping } from './nav.js';
import { loadPage } from './paging.js';
import { queryWords, snippet } from './snippets.js';

// Results shown per kind; the lists behind "all N" links page through the rest.
const kShown = 5;

// The whole-workspace search box: searches as you type, and "/" reaches it
// from anywhere. The overview's box and the search view's share one focus
// key, so typing on the overview goes on in the search view.
export function searchForm(query) {
  const key = 'search:q';
  const box = input('q', query, {
    type: 'search', placeholder: 'type to search; / from anywhere', 'data-focus-key': key,
    'data-search': '', 'aria-keyshortcuts': '/', enterkeyhint: 'search',
  });
  const go = () => navigate(route('search', { q: box.value.trim() }), { typing: true });
  box.addEventListener('input', () => afterTyping(go));
  const form = h('form', { class: 'search', role: 'search', 'aria-label': 'Whole workspace' },
    labelled('Search the whole workspace', box));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    go();
  });
  return form;
}

// The newest matches of a listing tool that counts its matches.
async function newestMatches(tool, args, key, totalKey) {
  return loadPage({
    page: 0, newestFirst: true, pageSize: kShown,
    fetchPage: async (offset, limit) => {
      const result = await call(tool, { ...args, offset, limit });
      return { items: result[key] || [], total: result[totalKey] };
    },
  });
}

function resultItem(item, kind, words) {
  const label = text(item.title) || text(item.name) || text(item.id);
  return h('li', {},
    h('p', { class: 'result-head' },
      // Triggers are only stored and searched; they have no view of their own.
      kind === 'trigger' ? h('strong', {}, label) : objectLink(item.id, kind, label), ' ',
      statusBadge(item.status), ' ', h('span', { class: 'muted' }, text(item.kind)), ' ',
      timeText(item.updated_at || item.created_at)),
    snippet(item, words));
}

function group({ title, kind, items, total, more, allHref, order, words }) {
  const id = `s-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
  const count = total === null ? `${formatCount(items.length)}${more ? '+' : ''}` : formatCount(total);
  const shownNote = items.length < (total ?? items.length) || more
    ? `${order}: the first ${items.length}.` : null;
  return h('section', { 'aria-labelledby': id, class: 'result-group' },
    h('h2', { id }, title, ' ', h('span', { class: 'count-badge', 'aria-label': `${count} match` }, count)),
    shownNote ? muted(shownNote) : null,
    h('ul', { class: 'results' }, items.map((item) => resultItem(item, kind, words))),
    allHref && (more || (total !== null && total > items.length))
      ? h('p', {}, h('a', { href: allHref }, `All matching ${title.toLowerCase()}`)) : null);
}

export async function renderSearch({ params, announce }) {
  const query = (params.get('q') || '').trim();
  const parts = [heading('Search'), searchForm(query)];
  if (!query) {
    parts.push(muted('Type words to find them in every collection: records, capabilities, artifacts, actions, runs and action receipts, including tags and any stored field. Results appear as you type.'));
    return h('div', {}, parts);
  }
  const words = queryWords(query);
  // Ranked by relevance where the tools rank ("any" of the words; the most
  // relevant first); a server that does not rank ignores the argument.
  const ranked = { match: 'any' };
  const [records, capabilities, context, actions, runs, receipts] = await Promise.all([
    call('retrieve_records', { q: query, ...ranked, offset: 0, limit: kShown }),
    call('find_capabilities', { q: query, ...ranked, offset: 0, limit: kShown }),
    call('get_relevant_context', { task: query, ...ranked, limit: kShown + 1 }),
    newestMatches('list_actions', { q: query }, 'actions', 'total'),
    newestMatches('list_runs', { q: query }, 'runs', 'count'),
    newestMatches('list_runs', { q: query, kind: 'action_receipt' }, 'receipts', 'count'),
  ]);
  // A count the tool did not give stays unknown rather than zero.
  const counted = (n) => (typeof n === 'number' ? n : null);
  const artifacts = context.artifacts || [];
  const triggers = context.triggers || [];
  const groups = [
    { title: 'Records', kind: 'record', items: records.records, total: counted(records.total), order: kRankedOrder, allHref: route('records', { q: query, match: 'any' }) },
    { title: 'Capabilities', kind: 'capability', items: capabilities.capabilities, total: counted(capabilities.total), order: kRankedOrder, allHref: route('capabilities', { q: query, match: 'any' }) },
    { title: 'Artifacts', kind: 'artifact', items: artifacts.slice(0, kShown), total: null, more: artifacts.length > kShown, order: kRankedOrder, allHref: route('artifacts', { q: query, match: 'any' }) },
    { title: 'Actions', kind: 'action', items: actions.items, total: actions.total, order: 'Newest first', allHref: route('actions', { q: query }) },
    { title: 'Runs', kind: 'run', items: runs.items, total: runs.total, order: 'Newest first', allHref: route('runs', { q: query }) },
    { title: 'Action receipts', kind: 'action_receipt', items: receipts.items, total: receipts.total, order: 'Newest first', allHref: route('receipts', { q: query }) },
    { title: 'Triggers', kind: 'trigger', items: triggers.slice(0, kShown), total: null, more: triggers.length > kShown, order: 'Oldest first' },
  ].map((g) => ({
    ...g, items: g.items || [], words,
    // Without a count, a full group may have more behind it.
    more: g.more ?? (g.total === null && (g.items || []).length >= kShown),
  }));
  const found = groups.filter((g) => g.items.length > 0);
  const total = groups.reduce((sum, g) => sum + (g.total ?? g.items.length), 0);
  const atLeast = groups.some((g) => g.more);
  const summary = found.length === 0
    ? `Nothing matches “${query}”.`
    : `${formatCount(total)}${atLeast ? '+' : ''} results for “${query}”: ${found.map((g) => `${g.title.toLowerCase()} ${g.total ?? `${g.items.length}${g.more ? '+' : ''}`}`).join(', ')}.`;
  announce(summary, { visible: false });
  parts.push(h('p', { class: 'summary' }, summary));
  if (found.length === 0) {
    parts.push(muted('Try fewer or other words. A search finds words inside longer ones too: "deploy" finds "deployment".'));
  }
  for (const g of found) parts.push(group(g));
  return h('div', {}, parts);
}

// An identifier of unknown kind: finds the object it names and goes there.
export async function renderFind({ id }) {
  const term = exactTerm(id);
  const [context, runs] = await Promise.all([
    call('get_relevant_context', { task: term, match: 'all', limit: 50 }),
    call('list_runs', { q: term, limit: 50 }),
  ]);
  const candidates = [
    ...context.records.map((o) => [o, 'record']),
    ...context.capabilities.map((o) => [o, text(o.id).startsWith('record_') ? 'record' : 'capability']),
    ...context.artifacts.map((o) => [o, 'artifact']),
    ...context.actions.map((o) => [o, 'action']),
    ...runs.runs.map((o) => [o, 'run']),
  ];
  const hit = candidates.find(([object]) => text(object.id) === id);
  if (hit) {
    window.location.replace(objectHref(id, hit[1]));
    return h('div', {}, heading('Opening…'));
  }
  return h('div', {}, heading(`Nothing has the identifier ${id}`),
    errorBox(`No record, capability, artifact, action or run has the identifier ${id}.`),
    h('p', {}, h('a', { href: route('search', { q: id }) }, 'Search the whole workspace for this text')));
}
