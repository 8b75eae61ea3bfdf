// The overview (counts, newest items, search) and the search over the whole
// workspace, whose results are grouped by kind.
import { call, exactTerm } from './api.js';
import {
  h, heading, section, muted, route, statusBadge, timeText, objectLink, objectHref, formatCount,
  table, text, errorBox,
} from './dom.js';
import { labelled, input } from './forms.js';
import { pager, pageParam } from './paging.js';

export const kRecordStatuses = ['draft', 'active', 'accepted', 'resolved', 'superseded', 'deprecated'];
export const kCapabilityStatuses = ['draft', 'testing', 'active', 'deprecated', 'superseded', 'revoked'];
const kRunStatuses = ['running', 'completed', 'failed'];
const kSearchPage = 10;

function searchForm(query) {
  const box = input('q', query, { type: 'search', placeholder: 'words that must all occur' });
  const form = h('form', { class: 'search', role: 'search', 'aria-label': 'Whole workspace' },
    labelled('Search the whole workspace', box),
    h('button', { type: 'submit' }, 'Search'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    window.location.hash = route('search', { q: box.value.trim() });
  });
  return form;
}

// A small table of counts, each linking to the list it counts.
function countTable(caption, what, rows) {
  return table(caption, [
    [what, ([label, , href]) => (href ? h('a', { href }, label) : label)],
    ['Count', ([, count]) => h('span', { class: 'count' }, formatCount(count))],
  ], rows);
}

function newestList(label, items, kind) {
  if (items.length === 0) return muted(`No ${label} yet.`);
  return h('ul', { class: 'items', 'aria-label': `Newest ${label}` }, items.map((item) => h('li', {},
    objectLink(item.id, kind, text(item.title) || text(item.id)), ' ',
    statusBadge(item.status), ' ', timeText(item.updated_at || item.created_at))));
}

export async function renderOverview() {
  const recordTotals = kRecordStatuses.map((status) => call('retrieve_records', { status, limit: 1, offset: 0 }));
  const capabilityTotals = kCapabilityStatuses.map((status) => call('find_capabilities', { status, limit: 1, offset: 0 }));
  const runTotals = kRunStatuses.map((status) => call('list_runs', { status, limit: 1 }));
  const [status, briefing, governance, runs, receipts, records, capabilities, runsByStatus] = await Promise.all([
    call('runtime_status'),
    call('get_briefing', { limit: 8 }),
    call('govern_workspace'),
    call('list_runs', { limit: 1 }),
    call('list_runs', { kind: 'action_receipt', limit: 1 }),
    Promise.all(recordTotals),
    Promise.all(capabilityTotals),
    Promise.all(runTotals),
  ]);
  const recordRows = kRecordStatuses.map((s, i) => [s, records[i].total, route('records', { status: s })]);
  const otherRecords = status.record_count - recordRows.reduce((sum, [, n]) => sum + n, 0);
  if (otherRecords > 0) recordRows.push(['other status', otherRecords, null]);
  const capabilityRows = kCapabilityStatuses.map((s, i) => [s, capabilities[i].total, route('capabilities', { status: s })]);

  return h('div', {},
    heading('Overview', ' ', h('span', { class: 'subtitle' }, status.workspace)),
    searchForm(''),
    h('div', { class: 'grid' },
      section('Collections', countTable('Objects per collection', 'Collection', [
        ['Records', status.record_count, route('records')],
        ['Capabilities', status.capability_count, route('capabilities')],
        ['Artifacts', status.artifact_count, route('artifacts')],
        ['Actions', status.action_count, route('actions')],
        ['Runs', runs.count, route('runs')],
        ['Action receipts', receipts.count, route('receipts')],
      ])),
      section('Records by status', countTable('Records per status', 'Status', recordRows)),
      section('Capabilities by status', countTable('Capabilities per status', 'Status', capabilityRows),
        muted('Includes records whose kind is capability.')),
      section('Runs by status', countTable('Runs per status', 'Status',
        kRunStatuses.map((s, i) => [s, runsByStatus[i].count, route('runs', { status: s })])))),
    section('Workspace checks', h('ul', {},
      h('li', {}, `${formatCount(governance.missing_body)} records have neither body nor summary.`),
      h('li', {}, `${formatCount(governance.draft_capabilities)} capabilities (and capability records) are drafts.`),
      h('li', {}, status.actions_enabled
        ? 'This server may start processes for command and script actions (started with execution enabled). This page never does.'
        : 'This server does not start processes for actions (execution is disabled).'),
      h('li', {}, 'Last change: ', timeText(status.updated_at), '. Database: ', h('code', {}, status.state_path)))),
    h('div', { class: 'grid two' },
      section('Newest records', newestList('records', briefing.records, 'record')),
      section('Newest runs', newestList('runs', briefing.runs, 'run'))),
    briefing.proposals.length > 0
      ? section('Newest proposals', h('ul', {}, briefing.proposals.map((p) => h('li', {}, text(p.title) || text(p.id)))))
      : null);
}

const kGroups = [
  ['records', 'Records', 'record', (q) => route('records', { q })],
  ['capabilities', 'Capabilities', 'capability', (q) => route('capabilities', { q })],
  ['artifacts', 'Artifacts', 'artifact', (q) => route('artifacts', { q })],
  ['actions', 'Actions', 'action', (q) => route('actions', { q })],
  ['triggers', 'Triggers', 'trigger', null],
];

function resultItem(item, kind) {
  const label = text(item.title) || text(item.name) || text(item.id);
  return h('li', {},
    // Triggers are only stored and searched; they have no view of their own.
    kind === 'trigger' ? label : objectLink(item.id, kind, label), ' ',
    statusBadge(item.status), ' ', h('span', { class: 'muted' }, text(item.kind)));
}

export async function renderSearch({ params }) {
  const query = params.get('q') || '';
  const page = pageParam(params);
  const parts = [heading('Search'), searchForm(query)];
  if (!query) {
    parts.push(muted('Type words that must all occur; every collection is searched, including tags and any stored field.'));
    return h('div', {}, parts);
  }
  const found = await call('get_relevant_context', { task: query, limit: kSearchPage, offset: page * kSearchPage });
  let hasMore = false;
  let shown = 0;
  for (const [key, title, kind, more] of kGroups) {
    const items = found[key] || [];
    shown += items.length;
    if (items.length === kSearchPage) hasMore = true;
    if (items.length === 0 && key === 'triggers') continue;
    parts.push(section(title,
      items.length === 0 ? muted(`No ${title.toLowerCase()} match on this page.`)
        : h('ul', { class: 'items' }, items.map((item) => resultItem(item, kind))),
      more && items.length > 0 ? h('p', {}, h('a', { href: more(query) }, `All matching ${title.toLowerCase()}, with filters`)) : null));
  }
  parts.splice(2, 0, h('p', { class: 'muted' }, `Results for “${query}”, up to ${kSearchPage} per kind on each page.`));
  parts.push(pager({
    page, shown, total: null, hasMore, pageSize: kSearchPage, label: 'Search result pages',
    hrefFor: (p) => route('search', { q: query, page: p }),
  }));
  return h('div', {}, parts);
}

// An identifier of unknown kind: finds the object it names and goes there.
export async function renderFind({ id }) {
  const term = exactTerm(id);
  const [context, runs] = await Promise.all([
    call('get_relevant_context', { task: term, limit: 50 }),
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
  return h('div', {}, heading('Not found'),
    errorBox(`No record, capability, artifact, action or run has the identifier ${id}.`));
}
