// Records: the filtered list, and one record with its history, supersession
// chain, related records, governance and the operator's transition and
// correction.
import { call, exactTerm, lookup, workspaceCounts } from './api.js';
import {
  h, heading, section, muted, route, statusBadge, timeText, objectLink, idCode, tagList, table,
  text, has, prose, fields, valueView, plural,
  kRankedOrder,
} from './dom.js';
import { labelled, textarea, select, operatorForm, valueOf } from './forms.js';
import { loadPage, pager, pageParam } from './paging.js';
import { kRecordStatuses } from './overview.js';
import { filterForm, choiceOptions, countedEntries } from './filters.js';
import { queryWords, snippet } from './snippets.js';
import { emptyList, laterSection } from './states.js';
import { linkedArtifacts, linkedArtifactsSection } from './links.js';

const kShownKeys = new Set([
  'id', 'kind', 'status', 'title', 'body', 'summary', 'scope', 'workspace', 'tags', 'created_at',
  'updated_at', 'transitions', 'corrections', 'superseded_by',
]);
// How far a supersession chain is followed in each direction.
const kChainSteps = 10;

function recordLink(record) {
  return objectLink(record.id, 'record', text(record.title) || text(record.id));
}

// Tags have no count of their own in the workspace's breakdown (counting them
// means reading every record); the choices are the tags of the newest
// records, each with how many of those carry it.
const kTagSample = 200;

async function tagChoices(total) {
  if (total === 0) return [];
  const newest = await call('retrieve_records', { offset: Math.max(0, total - kTagSample), limit: kTagSample });
  const counts = new Map();
  for (const record of newest.records) {
    const tags = Array.isArray(record.tags) ? record.tags : has(record.tags) ? [record.tags] : [];
    for (const tag of new Set(tags.map(text))) counts.set(tag, (counts.get(tag) || 0) + 1);
  }
  return [...counts].sort(([a, m], [b, n]) => n - m || a.localeCompare(b)).map(([tag, n]) => [tag, tag, n]);
}

function filterBar(params, counts, tags) {
  return filterForm({
    path: 'records', params, label: 'Filter records',
    keep: { match: params.get('match') || '' },
    fields: [
      { name: 'q', label: 'Search', kind: 'search' },
      { name: 'status', label: 'Status', kind: 'choice', options: choiceOptions('any status', countedEntries(counts.status, kRecordStatuses), params.get('status')) },
      { name: 'kind', label: 'Kind', kind: 'choice', options: choiceOptions('any kind', countedEntries(counts.kind), params.get('kind')) },
      {
        name: 'tag', label: 'Tag', kind: 'choice', options: choiceOptions('any tag', tags, params.get('tag')),
        hint: `Counts among the ${kTagSample} newest records.`,
      },
      { name: 'order', label: 'Order', kind: 'choice', options: [['', 'newest first'], ['oldest', 'oldest first']] },
    ],
  });
}

export async function renderRecords({ params, announce }) {
  const page = pageParam(params);
  const q = params.get('q') || '';
  // A search reached from the whole-workspace search keeps its ranking; the
  // order is then the relevance the tool gives.
  const ranked = params.get('match') === 'any' && q !== '' && !params.get('tag');
  const newestFirst = !ranked && params.get('order') !== 'oldest';
  // Tags have no argument of their own: a tag is found as a whole JSON string.
  const terms = [q, params.get('tag') ? exactTerm(params.get('tag')) : ''].filter(Boolean);
  const base = { status: params.get('status') || '', kind: params.get('kind') || '', q: terms.join(' ') };
  for (const key of Object.keys(base)) if (!base[key]) delete base[key];
  if (ranked) base.match = 'any';
  const status = await workspaceCounts();
  const [{ items, total }, tags] = await Promise.all([
    loadPage({
      page, newestFirst,
      fetchPage: async (offset, limit) => {
        const result = await call('retrieve_records', { ...base, offset, limit });
        return { items: result.records, total: result.total };
      },
    }),
    tagChoices(status.breakdown.records.count),
  ]);
  const filtered = ['q', 'status', 'kind', 'tag'].some((k) => params.get(k));
  const words = queryWords(q);
  const hrefFor = (p) => route('records', { ...Object.fromEntries(params), page: p });
  const summary = filtered ? `${plural(total, 'record')} ${total === 1 ? 'matches' : 'match'}.` : `${plural(total, 'record')}.`;
  if (filtered) announce(summary, { visible: false });
  return h('div', {},
    heading('Records'),
    filterBar(params, status.breakdown.records, tags),
    h('p', { class: 'summary' }, summary, ' ', ranked ? `${kRankedOrder}.` : newestFirst ? 'Newest first.' : 'Oldest first.'),
    items.length === 0 ? emptyList({
      filtered, noun: 'record', clearHref: route('records'),
      arrives: 'An agent stores records with submit_record or sorrel.capture_learning; each keeps its history of transitions and corrections.',
    }) : table('Records', [
      ['Title', (r) => h('div', {}, recordLink(r), snippet(r, words))],
      ['Status', (r) => statusBadge(r.status)],
      ['Kind', (r) => text(r.kind)],
      ['Tags', (r) => tagList(r.tags)],
      ['Updated', (r) => timeText(r.updated_at)],
    ], items),
    pager({ page, shown: items.length, total, hrefFor, label: 'Record pages' }));
}

// The record whose identifier is exactly `id`, or null; found through search,
// so an identifier that names nothing is not an error.
async function recordOrNull(id) {
  const found = await call('retrieve_records', { q: exactTerm(id), match: 'all', limit: 200 });
  return found.records.find((r) => text(r.id) === id) || null;
}

// The records this one replaced, oldest first, and those that replaced it.
async function supersessionChain(record) {
  const before = [];
  let current = record;
  const seen = new Set([text(record.id)]);
  for (let i = 0; i < kChainSteps; i += 1) {
    const found = await call('retrieve_records', { q: exactTerm(current.id), match: 'all', limit: 200 });
    const predecessor = found.records.find((r) => text(r.superseded_by) === text(current.id) && !seen.has(text(r.id)));
    if (!predecessor) break;
    seen.add(text(predecessor.id));
    before.unshift(predecessor);
    current = predecessor;
  }
  const after = [];
  current = record;
  for (let i = 0; i < kChainSteps && has(current.superseded_by); i += 1) {
    const next = text(current.superseded_by);
    if (seen.has(next)) break;
    seen.add(next);
    const successor = await recordOrNull(next);
    after.push(successor || { id: next, missing: true });
    if (!successor) break;
    current = successor;
  }
  return { before, after };
}

function chainView(record, { before, after }) {
  if (before.length === 0 && after.length === 0) return muted('This record neither replaces nor is replaced by another.');
  const entry = (r, role) => h('li', {}, h('span', { class: 'muted' }, role), ' ',
    r.missing ? [idCode(r.id), ' (no stored record has this identifier)'] : [recordLink(r), ' ', statusBadge(r.status)]);
  return h('div', {},
    h('p', {}, 'Oldest first: each record is replaced by the next.'),
    h('ol', { class: 'chain', 'aria-label': 'Supersession chain, oldest first' },
      before.map((r) => entry(r, 'earlier:')),
      h('li', { 'aria-current': 'true', class: 'current' }, h('strong', {}, text(record.title) || text(record.id)), ' ', statusBadge(record.status), ' (this record)'),
      after.map((r) => entry(r, 'later:'))));
}

// Transitions and corrections in the order they happened; the record's
// creation first.
function timeline(record, successor) {
  const events = [];
  const list = (value) => (Array.isArray(value) ? value : []);
  list(record.transitions).forEach((t, i) => events.push({ at: text(t.at), order: i, kind: 'transition', entry: t }));
  list(record.corrections).forEach((c, i) => events.push({ at: text(c.at), order: i, kind: 'correction', entry: c }));
  events.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
  const items = [h('li', {}, timeText(record.created_at), ' ', h('strong', {}, 'Created'))];
  for (const { kind, entry } of events) {
    if (kind === 'transition') {
      items.push(h('li', { class: 'transition' }, timeText(entry.at), ' ', h('strong', {}, 'Status '),
        statusBadge(entry.from), ' → ', statusBadge(entry.to),
        has(entry.reason) ? h('p', { class: 'reason' }, 'Reason: ', text(entry.reason)) : muted('No reason given.')));
    } else {
      const patch = entry.patch && typeof entry.patch === 'object' ? entry.patch : {};
      const keys = Object.keys(patch);
      items.push(h('li', { class: 'correction' }, timeText(entry.at), ' ', h('strong', {}, 'Correction'),
        has(entry.reason) ? h('p', { class: 'reason' }, 'Reason: ', text(entry.reason)) : muted('No reason given.'),
        keys.length === 0 ? muted('No field changed.') : table('Corrected fields', [
          ['Field', (k) => h('code', {}, k)],
          ['New value', (k) => valueView(patch[k])],
        ], keys)));
    }
  }
  if (record.status === 'superseded' && has(record.superseded_by)) {
    items.push(h('li', {}, timeText(record.updated_at), ' ', h('strong', {}, 'Superseded'), ' by ',
      objectLink(record.superseded_by, 'record', successor && !successor.missing ? text(successor.title) || null : null)));
  }
  return h('ol', { class: 'timeline', 'aria-label': 'History' }, items);
}

function relatedView(record, related) {
  if (related.records.length === 0) return muted('No related records.');
  const tags = new Set(Array.isArray(record.tags) ? record.tags.map(text) : has(record.tags) ? [text(record.tags)] : []);
  const why = (r) => {
    if (text(r.superseded_by) === text(record.id)) return 'replaced by this record';
    if (has(record.superseded_by) && text(record.superseded_by) === text(r.id)) return 'replaces this record';
    const shared = (Array.isArray(r.tags) ? r.tags : [r.tags]).map(text).filter((t) => tags.has(t));
    return `shares tags: ${shared.join(', ')}`;
  };
  return h('div', {},
    table('Related records', [
      ['Title', recordLink], ['Status', (r) => statusBadge(r.status)], ['Why', why],
    ], related.records),
    related.count > related.records.length ? muted(`Showing ${related.records.length} of ${related.count} related records.`) : null);
}

function governanceView(report) {
  const findings = report.record_findings || [];
  const wording = (report.slop && report.slop.findings) || [];
  return h('div', {},
    h('p', {}, report.valid ? 'Valid: the record passes validation.' : 'Not valid:'),
    findings.length ? h('ul', {}, findings.map((f) => h('li', {}, f))) : null,
    wording.length === 0 ? muted('The body has no vague or inflated wording.')
      : h('div', {}, h('p', {}, 'Wording to make concrete:'),
        h('ul', {}, wording.map((f) => h('li', {}, h('q', {}, f.phrase), ': ', f.issue)))));
}

function operatorActions(record, { reload, announce }) {
  const id = text(record.id);
  const transition = operatorForm({
    title: 'Change the status',
    submitLabel: 'Change status…',
    controls: [
      labelled('New status', select('status', kRecordStatuses.map((s) => [s, s]), kRecordStatuses.includes(record.status) ? record.status : 'active')),
      labelled('Reason', textarea('reason'), 'Kept in the record\'s history.'),
    ],
    build: (form) => {
      const args = { id, status: valueOf(form, 'status', 'choose a status') };
      const reason = valueOf(form, 'reason');
      if (reason) args.reason = reason;
      return { tool: 'transition_record', args, description: `Change the status of this record to ${args.status}.` };
    },
    done: async (result) => { announce(`Status changed to ${result.status}.`); await reload(); },
  });
  const correctable = [['title', 'title'], ['summary', 'summary'], ['body', 'body'], ['kind', 'kind'], ['scope', 'scope'], ['tags', 'tags (comma separated)']];
  const correct = operatorForm({
    title: 'Correct a field',
    submitLabel: 'Correct…',
    controls: [
      labelled('Field', select('field', correctable, 'title')),
      labelled('New value', textarea('value')),
      labelled('Reason', textarea('reason'), 'Kept with the correction in the record\'s history.'),
    ],
    build: (form) => {
      const field = valueOf(form, 'field');
      const raw = form.elements.value.value;
      const value = field === 'tags' ? raw.split(',').map((t) => t.trim()).filter(Boolean) : raw;
      const args = { id, patch: { [field]: value } };
      const reason = valueOf(form, 'reason', 'a correction needs a reason');
      args.reason = reason;
      return { tool: 'correct_record', args, description: `Correct the ${field} of this record. Its history keeps the new value and the reason.` };
    },
    done: async () => { announce('Correction stored.'); await reload(); },
  });
  return h('div', { class: 'grid two' }, transition, correct);
}

export async function renderRecord({ id, reload, announce }) {
  const record = await lookup('get_record', { id }, 'record', id);
  const [governance, cited, linked] = await Promise.all([
    call('govern_record', { id }),
    call('find_capabilities', { q: exactTerm(id), match: 'all', limit: 50 }),
    linkedArtifacts(text(record.id)),
  ]);
  const chain = await supersessionChain(record);
  const citing = cited.capabilities.filter((c) => Array.isArray(c.transitions)
    && c.transitions.some((t) => text(t.evidence_id) === text(record.id)));
  const extra = Object.keys(record).filter((k) => !kShownKeys.has(k)).sort().map((k) => [k, record[k]]);

  return h('article', {},
    heading(text(record.title) || text(record.id)),
    h('p', { class: 'meta' }, statusBadge(record.status), ' ', h('span', {}, 'kind ', h('strong', {}, text(record.kind))),
      ' · ', idCode(record.id), ' · scope ', text(record.scope), ' · created ', timeText(record.created_at),
      ' · updated ', timeText(record.updated_at)),
    section('Body', has(record.body) ? prose(record.body, 'Body') : muted('No body.'),
      has(record.summary) ? h('div', {}, h('h3', {}, 'Summary'), prose(record.summary, 'Summary')) : null),
    section('Tags', tagList(record.tags)),
    section('Evidence and other fields',
      extra.length ? fields(extra) : muted('The record holds no other fields.'),
      citing.length ? h('div', {}, h('h3', {}, 'Cited as promotion evidence by'),
        h('ul', {}, citing.map((c) => h('li', {}, objectLink(c.id, 'capability', text(c.title) || text(c.id)))))) : null),
    linkedArtifactsSection(linked, 'record'),
    section('History', timeline(record, chain.after[0])),
    section('Supersession', chainView(record, chain)),
    // Finding related records reads every record; the view does not wait for it.
    laterSection('Related records', 'Finding related records…',
      () => call('related_records', { id, limit: 20 }), (related) => relatedView(record, related)),
    section('Governance', governanceView(governance)),
    section('Operator actions', muted('Each change is shown as the exact tool call and made only after you confirm it.'),
      operatorActions(record, { reload, announce })));
}

