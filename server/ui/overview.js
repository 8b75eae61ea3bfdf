// The overview: counts per collection, status and kind, the newest items, the
// workspace checks, and the way into the search. It costs two tool calls
// (runtime_status with its breakdown, and the briefing) whatever the
// workspace's size; the checks, which read every record, follow on their own.
import { call, workspaceCounts } from './api.js';
import {
  h, heading, section, muted, route, statusBadge, timeText, objectLink, formatCount, table, text,
} from './dom.js';
import { searchForm } from './search.js';
import { countedEntries } from './filters.js';
import { firstRunSection, laterSection } from './states.js';

export const kRecordStatuses = ['draft', 'active', 'accepted', 'resolved', 'superseded', 'deprecated'];
export const kCapabilityStatuses = ['draft', 'testing', 'active', 'deprecated', 'superseded', 'revoked'];
export const kRunStatuses = ['running', 'completed', 'failed'];
export const kReceiptStatuses = ['completed', 'failed', 'manual'];
// The title of the record `sorrel init` gives an empty workspace.
const kSeedTitle = 'Local Sorrel initialized';
const kKindsShown = 8;

// A small table of counts, each linking to the list it counts.
function countTable(caption, what, rows) {
  return table(caption, [
    [what, ([label, , href]) => (href ? h('a', { href }, label) : label)],
    ['Count', ([, count]) => h('span', { class: 'count' }, formatCount(count))],
  ], rows);
}

// Rows of [status, count, link] for the statuses the tools know and any
// other status the collection holds.
function statusRows(counts, known, list) {
  return countedEntries(counts, known).map(([value, label, n]) => [label, n, route(list, { status: value })]);
}

function newestList(label, items, kind) {
  if (items.length === 0) return muted(`No ${label} yet.`);
  return h('ul', { class: 'items', 'aria-label': `Newest ${label}` }, items.map((item) => h('li', {},
    objectLink(item.id, kind, text(item.title) || text(item.id)), ' ',
    statusBadge(item.status), ' ', timeText(item.updated_at || item.created_at))));
}

// The workspace checks read every record (govern_workspace), so they arrive
// after the rest of the overview instead of holding it up.
function checksSection(status) {
  const execution = status.actions_enabled
    ? 'This server may start processes for command and script actions (started with execution enabled). This page never does.'
    : 'This server does not start processes for actions (execution is disabled).';
  return h('div', {},
    laterSection('Workspace checks', 'Checking the records…', () => call('govern_workspace'), (governance) => h('ul', {},
      h('li', {}, `${formatCount(governance.missing_body)} records have neither body nor summary.`),
      h('li', {}, `${formatCount(governance.draft_capabilities)} capabilities (and capability records) are drafts.`))),
    h('ul', {}, h('li', {}, execution),
      h('li', {}, 'Last change: ', timeText(status.updated_at), '. Database: ', h('code', {}, status.state_path))));
}

export async function renderOverview() {
  const [status, briefing] = await Promise.all([workspaceCounts({ fresh: true }), call('get_briefing', { limit: 8 })]);
  const counts = status.breakdown;
  const stored = counts.records.count + counts.capabilities.count + status.artifact_count
    + status.action_count + counts.runs.count + counts.action_receipts.count;
  const seeded = counts.records.count === 1 && stored === 1
    && briefing.records.length === 1 && text(briefing.records[0].title) === kSeedTitle;
  const kinds = countedEntries(counts.records.kind).slice(0, kKindsShown)
    .map(([value, label, n]) => [label, n, route('records', { kind: value })]);

  return h('div', {},
    heading('Overview', ' ', h('span', { class: 'subtitle' }, status.workspace)),
    stored === 0 || seeded ? firstRunSection(status, { seeded }) : null,
    searchForm(''),
    h('div', { class: 'grid' },
      section('Collections', countTable('Objects per collection', 'Collection', [
        ['Records', counts.records.count, route('records')],
        ['Capabilities', counts.capabilities.count, route('capabilities')],
        ['Artifacts', status.artifact_count, route('artifacts')],
        ['Actions', status.action_count, route('actions')],
        ['Runs', counts.runs.count, route('runs')],
        ['Action receipts', counts.action_receipts.count, route('receipts')],
      ]), muted('Capabilities include records whose kind is capability.')),
      section('Records by status', countTable('Records per status', 'Status',
        statusRows(counts.records.status, kRecordStatuses, 'records'))),
      section('Records by kind', kinds.length ? countTable('Records per kind', 'Kind', kinds) : muted('No records yet.')),
      section('Capabilities by status', countTable('Capabilities per status', 'Status',
        statusRows(counts.capabilities.status, kCapabilityStatuses, 'capabilities'))),
      section('Runs by status', countTable('Runs per status', 'Status',
        statusRows(counts.runs.status, kRunStatuses, 'runs')))),
    checksSection(status),
    h('div', { class: 'grid two' },
      section('Newest records', newestList('records', briefing.records, 'record')),
      section('Newest runs', newestList('runs', briefing.runs, 'run'))),
    briefing.proposals.length > 0
      ? section('Newest proposals', h('ul', {}, briefing.proposals.map((p) => h('li', {}, text(p.title) || text(p.id)))))
      : null);
}
