// Capabilities: the list by status, and one capability with its version
// snapshots (what each refinement changed, side by side), its promotions with
// their evidence or authorization, its governance report, and the operator's
// promotion, deprecation and supersession.
import { call } from './api.js';
import {
  h, heading, section, muted, route, statusBadge, timeText, objectLink, idCode, tagList, table,
  text, has, prose, fields, valueView,
} from './dom.js';
import { labelled, input, textarea, select, operatorForm, valueOf } from './forms.js';
import { loadPage, pager, pageParam } from './paging.js';
import { kCapabilityStatuses } from './overview.js';

const kShownKeys = new Set([
  'id', 'name', 'kind', 'status', 'title', 'purpose', 'summary', 'body', 'version', 'scope',
  'workspace', 'created_at', 'updated_at', 'tags', 'actions', 'action_ids', 'steps', 'risk',
  'promoted_at', 'transitions', 'deprecated_at', 'deprecation_reason', 'superseded_by',
]);
// Keys a snapshot sets over the capability's own: they say when and what the
// snapshot is, not what the capability was.
const kSnapshotKeys = new Set(['id', 'kind', 'capability_id', 'created_at', 'updated_at']);
const kVersionPage = 20;

function capabilityLink(c) {
  return objectLink(c.id, 'capability', text(c.title) || text(c.name) || text(c.id));
}

function filterForm(params) {
  const status = select('status', [['', 'any status'], ...kCapabilityStatuses.map((s) => [s, s])], params.get('status') || '');
  const q = input('q', params.get('q') || '', { type: 'search' });
  const form = h('form', { class: 'filters', 'aria-label': 'Filter capabilities' },
    labelled('Status', status), labelled('Search', q), h('button', { type: 'submit' }, 'Apply'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    window.location.hash = route('capabilities', { status: status.value, q: q.value.trim() });
  });
  return form;
}

export async function renderCapabilities({ params }) {
  const page = pageParam(params);
  const base = {};
  if (params.get('status')) base.status = params.get('status');
  if (params.get('q')) base.q = params.get('q');
  const { items, total } = await loadPage({
    page, newestFirst: false,
    fetchPage: async (offset, limit) => {
      const result = await call('find_capabilities', { ...base, offset, limit });
      return { items: result.capabilities, total: result.total };
    },
  });
  return h('div', {},
    heading('Capabilities'),
    filterForm(params),
    items.length === 0 ? muted('No capability matches.') : table('Capabilities', [
      ['Title', capabilityLink],
      ['Status', (c) => statusBadge(c.status)],
      ['Version', (c) => text(c.version)],
      ['Promoted', (c) => timeText(c.promoted_at)],
      ['Updated', (c) => timeText(c.updated_at)],
    ], items),
    pager({ page, shown: items.length, total, label: 'Capability pages', hrefFor: (p) => route('capabilities', { ...base, page: p }) }));
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// The fields whose values differ between two states, with both values.
function changedFields(before, after) {
  const keys = new Set([...Object.keys(before), ...Object.keys(after)]);
  return [...keys].filter((k) => !kSnapshotKeys.has(k) && !same(before[k], after[k])).sort();
}

function sideBySide(before, after) {
  const keys = changedFields(before, after);
  if (keys.length === 0) return muted('No field changed: an empty refinement, or one the tool refused.');
  const cell = (state, k) => (k in state ? valueView(state[k]) : h('span', { class: 'muted' }, '(absent)'));
  return h('table', { class: 'diff' },
    h('caption', { class: 'visually-hidden' }, 'Fields changed by this refinement'),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Field'), h('th', { scope: 'col' }, 'Before'), h('th', { scope: 'col' }, 'After'))),
    h('tbody', {}, keys.map((k) => h('tr', {}, h('th', { scope: 'row' }, h('code', {}, k)),
      h('td', { class: 'before' }, cell(before, k)), h('td', { class: 'after' }, cell(after, k))))));
}

// Each snapshot is the capability as it was just before one refinement; the
// state after it is the next snapshot, or the capability as it is now.
async function versionsView(capability, params) {
  const page = pageParam(params);
  const result = await call('find_capabilities', {
    kind: 'capability_version', capability_id: text(capability.id), offset: page * kVersionPage, limit: kVersionPage + 1,
  });
  const snapshots = result.versions;
  const shown = snapshots.slice(0, kVersionPage);
  if (result.count === 0) return muted('Never refined: the capability has no version snapshots.');
  const items = shown.map((snapshot, i) => {
    const after = snapshots[i + 1] || capability;
    const number = page * kVersionPage + i + 1;
    return h('li', {},
      h('h3', {}, `Refinement ${number}`, ' ', timeText(snapshot.created_at)),
      h('p', { class: 'muted' }, 'Snapshot ', idCode(snapshot.id), `, version ${text(snapshot.version) || '(none)'} `,
        statusBadge(snapshot.status), snapshots[i + 1] ? '' : ' — after it: the capability as it is now'),
      sideBySide(snapshot, after));
  });
  return h('div', {},
    h('p', {}, `${result.count} version snapshot${result.count === 1 ? '' : 's'}, oldest first. Drafted `,
      timeText(capability.created_at), '.'),
    h('ol', { class: 'timeline versions', 'aria-label': 'Version snapshots' }, items),
    pager({
      page, shown: shown.length, total: result.count, pageSize: kVersionPage, label: 'Version snapshot pages',
      hrefFor: (p) => route(`capability/${encodeURIComponent(text(capability.id))}`, { page: p }),
    }));
}

function promotionView(capability) {
  const transitions = Array.isArray(capability.transitions) ? capability.transitions : [];
  const evidence = (t) => (has(t.evidence_id) ? objectLink(t.evidence_id, null) : h('span', { class: 'muted' }, 'none'));
  return h('div', {},
    transitions.length === 0 ? muted('Never promoted.') : table('Promotions', [
      ['When', (t) => timeText(t.at)],
      ['Status', (t) => [statusBadge(t.from), ' → ', statusBadge(t.to)]],
      ['Reason or authorization', (t) => (has(t.reason) ? text(t.reason) : h('span', { class: 'muted' }, 'none given'))],
      ['Evidence', evidence],
    ], transitions),
    muted('The tool keeps a promotion\'s reason and evidence; an authorization object itself is not stored, so this page also writes its text as the reason.'),
    has(capability.deprecated_at) ? h('p', {}, 'Deprecated ', timeText(capability.deprecated_at), ': ',
      has(capability.deprecation_reason) ? text(capability.deprecation_reason) : 'no reason given') : null,
    has(capability.superseded_by) ? h('p', {}, 'Superseded by ', objectLink(capability.superseded_by, 'capability')) : null);
}

function actionsView(capability) {
  const inline = Array.isArray(capability.actions) ? capability.actions.filter((a) => a && typeof a === 'object' && !Array.isArray(a)) : [];
  const ids = Array.isArray(capability.action_ids) ? capability.action_ids : has(capability.action_ids) ? [capability.action_ids] : [];
  if (inline.length === 0 && ids.length === 0) {
    return has(capability.steps) ? h('div', {}, h('h3', {}, 'Steps (manual)'), prose(capability.steps, 'Steps'))
      : muted('No actions and no steps.');
  }
  return h('div', {},
    inline.length ? h('div', {}, h('h3', {}, 'Inline actions'), h('ol', {}, inline.map((a) => h('li', {},
      h('strong', {}, text(a.title) || text(a.id) || '(untitled)'), ' ', h('span', { class: 'muted' }, text(a.type) || 'command'),
      fields([['command', a.command], ['args', a.args], ['script', a.script], ['instructions', a.instructions]]))))) : null,
    ids.length ? h('div', {}, h('h3', {}, 'Stored actions'), h('ol', {}, ids.map((id) => h('li', {}, objectLink(text(id), 'action'))))) : null,
    has(capability.steps) ? h('div', {}, h('h3', {}, 'Steps'), prose(capability.steps, 'Steps')) : null);
}

function governanceView(report) {
  const findings = report.findings || [];
  return h('div', {},
    h('p', {}, report.valid ? 'Valid: no findings.' : 'Findings:'),
    findings.length ? h('ul', {}, findings.map((f) => h('li', {}, f))) : null);
}

function operatorActions(capability, { reload, announce }) {
  const id = text(capability.id);
  const promote = operatorForm({
    title: 'Promote to active',
    submitLabel: 'Promote…',
    controls: [
      labelled('Authorization', textarea('authorization'), 'Who approved the promotion and why. Required.'),
      labelled('Evidence record (optional)', input('evidence_id', '', { placeholder: 'record identifier' })),
    ],
    build: (form) => {
      const authorization = valueOf(form, 'authorization', 'a promotion needs an authorization text');
      const args = {
        id,
        authorization: { text: authorization, via: 'workspace browser' },
        reason: `authorization: ${authorization}`,
      };
      const evidence = valueOf(form, 'evidence_id');
      if (evidence) args.evidence_id = evidence;
      return { tool: 'promote_capability', args, description: 'Make this capability active. Active capabilities may be run by agents.' };
    },
    done: async () => { announce('Capability promoted.'); await reload(); },
  });
  const deprecate = operatorForm({
    title: 'Deprecate',
    submitLabel: 'Deprecate…',
    controls: [labelled('Reason', textarea('reason'), 'Stored as the deprecation reason.')],
    build: (form) => ({
      tool: 'deprecate_capability',
      args: { id, reason: valueOf(form, 'reason', 'a deprecation needs a reason') },
      description: 'Mark this capability deprecated; it will no longer run.',
    }),
    done: async () => { announce('Capability deprecated.'); await reload(); },
  });
  const supersede = operatorForm({
    title: 'Supersede',
    submitLabel: 'Supersede…',
    controls: [
      labelled('Successor capability', input('successor_id', '', { placeholder: 'identifier or name' }), 'An existing capability that replaces this one.'),
      labelled('Or: title of a new draft successor', input('successor_title')),
    ],
    build: (form) => {
      const successorID = valueOf(form, 'successor_id');
      const title = valueOf(form, 'successor_title');
      if (Boolean(successorID) === Boolean(title)) throw new Error('give either a successor identifier or a title for a new draft, not both');
      const args = successorID ? { id, successor_id: successorID }
        : { id, successor: { title, purpose: `Replaces ${text(capability.title) || id}.` } };
      return { tool: 'supersede_capability', args, description: 'Mark this capability superseded by its successor; it will no longer run.' };
    },
    done: async (result) => { announce(`Capability superseded by ${result.successor_id}.`); await reload(); },
  });
  return h('div', { class: 'grid three' }, promote, deprecate, supersede);
}

export async function renderCapability({ id, params, reload, announce }) {
  const capability = await call('get_capability', { id });
  const [governance, versions] = await Promise.all([
    // Governed as fetched, so a record whose kind is capability is checked too.
    call('govern_capability', { capability }),
    versionsView(capability, params),
  ]);
  const extra = Object.keys(capability).filter((k) => !kShownKeys.has(k)).sort().map((k) => [k, capability[k]]);
  return h('article', {},
    heading(text(capability.title) || text(capability.name) || text(capability.id)),
    h('p', { class: 'meta' }, statusBadge(capability.status), ` version ${text(capability.version) || '(none)'} · `,
      idCode(capability.id), has(capability.name) ? [' · name ', h('code', {}, text(capability.name))] : null,
      has(capability.risk) ? ` · risk ${text(capability.risk)}` : null, ' · updated ', timeText(capability.updated_at)),
    section('Purpose',
      has(capability.purpose) ? prose(capability.purpose, 'Purpose') : muted('No purpose.'),
      has(capability.body) && capability.body !== capability.purpose ? h('div', {}, h('h3', {}, 'Body'), prose(capability.body, 'Body')) : null,
      has(capability.summary) ? h('div', {}, h('h3', {}, 'Summary'), prose(capability.summary, 'Summary')) : null,
      h('div', {}, h('h3', {}, 'Tags'), tagList(capability.tags))),
    section('Actions', actionsView(capability)),
    section('Promotion and retirement', promotionView(capability)),
    section('Governance', governanceView(governance)),
    section('Version snapshots', versions),
    extra.length ? section('Other fields', fields(extra)) : null,
    section('Operator actions', muted('Each change is shown as the exact tool call and made only after you confirm it. Nothing here runs the capability.'),
      operatorActions(capability, { reload, announce })));
}
