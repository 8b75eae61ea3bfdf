// Capabilities: the list by status, and one capability with its history (what
// each refinement changed, side by side, and each promotion, deprecation and
// supersession apart from them), its promotions with their evidence or
// authorization, its governance report, the artifacts linked to it, and the
// operator's promotion, deprecation and supersession.
import { call, lookup, workspaceCounts } from './api.js';
import {
  h, heading, section, muted, route, statusBadge, timeText, objectLink, idCode, tagList, table,
  text, has, prose, fields, valueView, plural,
  kRankedOrder,
} from './dom.js';
import { labelled, input, textarea, operatorForm, valueOf } from './forms.js';
import { loadPage, pager, pageParam } from './paging.js';
import { kCapabilityStatuses } from './overview.js';
import { filterForm, choiceOptions, countedEntries } from './filters.js';
import { queryWords, snippet } from './snippets.js';
import { emptyList } from './states.js';
import { linkedArtifacts, linkedArtifactsSection } from './links.js';
import { versionTimeline } from './version_history.js';

const kShownKeys = new Set([
  'id', 'name', 'kind', 'status', 'title', 'purpose', 'summary', 'body', 'version', 'scope',
  'workspace', 'created_at', 'updated_at', 'tags', 'actions', 'action_ids', 'steps', 'risk',
  'promoted_at', 'transitions', 'deprecated_at', 'deprecation_reason', 'superseded_by',
]);
const kVersionPage = 20;

function capabilityLink(c) {
  return objectLink(c.id, 'capability', text(c.title) || text(c.name) || text(c.id));
}

export async function renderCapabilities({ params, announce }) {
  const page = pageParam(params);
  const q = params.get('q') || '';
  const ranked = params.get('match') === 'any' && q !== '';
  const base = {};
  if (params.get('status')) base.status = params.get('status');
  if (q) base.q = q;
  if (ranked) base.match = 'any';
  const [counts, { items, total }] = await Promise.all([
    workspaceCounts(),
    loadPage({
      page, newestFirst: !ranked,
      fetchPage: async (offset, limit) => {
        const result = await call('find_capabilities', { ...base, offset, limit });
        return { items: result.capabilities, total: result.total };
      },
    }),
  ]);
  const filtered = Boolean(params.get('status') || q);
  const summary = `${plural(total, 'capability', 'capabilities')}${filtered ? (total === 1 ? ' matches' : ' match') : ''}.`;
  if (filtered) announce(summary, { visible: false });
  const words = queryWords(q);
  return h('div', {},
    heading('Capabilities'),
    filterForm({
      path: 'capabilities', params, label: 'Filter capabilities', keep: { match: params.get('match') || '' },
      fields: [
        { name: 'q', label: 'Search', kind: 'search' },
        {
          name: 'status', label: 'Status', kind: 'choice',
          options: choiceOptions('any status', countedEntries(counts.breakdown.capabilities.status, kCapabilityStatuses), params.get('status')),
        },
      ],
    }),
    h('p', { class: 'summary' }, summary, ' ', ranked ? `${kRankedOrder}.` : 'Newest first.',
      ' Records whose kind is capability are included.'),
    items.length === 0 ? emptyList({
      filtered, noun: 'capability', nouns: 'capabilities', clearHref: route('capabilities'),
      arrives: 'An agent drafts capabilities with draft_capability; promotion makes them active.',
    }) : table('Capabilities', [
      ['Title', (c) => h('div', {}, capabilityLink(c), snippet(c, words))],
      ['Status', (c) => statusBadge(c.status)],
      ['Version', (c) => text(c.version)],
      ['Promoted', (c) => timeText(c.promoted_at)],
      ['Updated', (c) => timeText(c.updated_at)],
    ], items),
    pager({ page, shown: items.length, total, label: 'Capability pages', hrefFor: (p) => route('capabilities', { ...Object.fromEntries(params), page: p }) }));
}

function sideBySide(list) {
  if (list.length === 0) return muted('No field changed: an empty refinement, or one the tool refused.');
  const cell = (present, value) => (present ? valueView(value) : h('span', { class: 'muted' }, '(absent)'));
  return h('table', { class: 'diff' },
    h('caption', { class: 'visually-hidden' }, 'Fields changed by this refinement'),
    h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Field'), h('th', { scope: 'col' }, 'Before'), h('th', { scope: 'col' }, 'After'))),
    h('tbody', {}, list.map((c) => h('tr', {}, h('th', { scope: 'row' }, h('code', {}, c.key)),
      h('td', { class: 'before' }, cell(c.hadBefore, c.before)), h('td', { class: 'after' }, cell(c.hasAfter, c.after))))));
}

function reasonLine(reason) {
  return has(reason) ? h('p', { class: 'reason' }, 'Reason: ', text(reason)) : muted('No reason given.');
}

// One entry of the timeline: what happened, when, why, and for a refinement
// the fields it changed.
function timelineEntry(entry, titles) {
  const when = entry.at ? timeText(entry.at) : h('span', { class: 'muted' }, 'time not recorded');
  const move = (to) => h('p', {}, 'Status ', statusBadge(entry.from), ' → ', statusBadge(to));
  switch (entry.type) {
    case 'drafted':
      return h('li', { class: 'drafted' }, h('h3', {}, 'Drafted ', when));
    case 'refinement':
      return h('li', { class: 'refinement' },
        h('h3', {}, `Refinement ${entry.number}`, ' ', when),
        h('p', { class: 'muted' }, 'Snapshot ', idCode(entry.snapshot.id), `, version ${text(entry.snapshot.version) || '(none)'} `,
          statusBadge(entry.snapshot.status), ' before it.'),
        sideBySide(entry.changes));
    case 'promotion':
      return h('li', { class: 'lifecycle promotion' },
        h('h3', {}, 'Promoted ', when), move('active'), reasonLine(entry.reason),
        has(entry.evidence) ? h('p', {}, 'Evidence: ', objectLink(entry.evidence, null)) : null);
    case 'deprecation':
      return h('li', { class: 'lifecycle deprecation' },
        h('h3', {}, 'Deprecated ', when), move('deprecated'), reasonLine(entry.reason));
    case 'supersession':
      return h('li', { class: 'lifecycle supersession' },
        h('h3', {}, 'Superseded ', when), move('superseded'),
        h('p', {}, 'Replaced by ', objectLink(entry.successor, 'capability', titles.get(entry.successor))),
        muted('Superseding takes no reason.'));
    default:
      return null;
  }
}

// The titles of the capabilities named by `ids` (at most a few are looked
// up), by identifier; an identifier that names no capability has none.
const kTitled = 10;

export async function capabilityTitles(ids) {
  const wanted = [...new Set(ids.map(text).filter(Boolean))].slice(0, kTitled);
  const found = await Promise.all(wanted.map((id) => call('get_capability', { id }).catch(() => null)));
  const titles = new Map();
  found.forEach((capability, i) => {
    if (capability) titles.set(wanted[i], text(capability.title) || text(capability.name) || wanted[i]);
  });
  return titles;
}

// The capability's history: its drafting, each refinement with what it
// changed, and each promotion, deprecation and supersession on its own.
async function versionsView(capability, params) {
  const page = pageParam(params);
  const result = await call('find_capabilities', {
    kind: 'capability_version', capability_id: text(capability.id), offset: page * kVersionPage, limit: kVersionPage + 1,
  });
  const snapshots = result.versions;
  const entries = versionTimeline(capability, snapshots, {
    firstNumber: page * kVersionPage + 1, hasNext: snapshots.length > kVersionPage,
  });
  const lifecycle = entries.filter((e) => e.type !== 'drafted' && e.type !== 'refinement').length;
  const successors = entries.filter((e) => e.type === 'supersession').map((e) => e.successor);
  if (has(capability.superseded_by)) successors.push(text(capability.superseded_by));
  const titles = await capabilityTitles(successors);
  const view = h('div', {},
    h('p', {}, `${plural(result.count, 'refinement')}, each from its version snapshot; promotions, deprecation and supersession are shown apart from them, at their own time. Oldest first.`),
    h('ol', { class: 'timeline versions', 'aria-label': 'Version history' }, entries.map((e) => timelineEntry(e, titles))),
    result.count === 0 && lifecycle === 0 ? muted('Never refined: the capability has no version snapshots.') : null,
    result.count > kVersionPage ? pager({
      page, shown: Math.min(kVersionPage, snapshots.length), total: result.count, pageSize: kVersionPage, label: 'Version history pages',
      hrefFor: (p) => route(`capability/${encodeURIComponent(text(capability.id))}`, { page: p }),
    }) : null);
  return { view, titles };
}

function promotionView(capability, titles) {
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
    has(capability.superseded_by) ? h('p', {}, 'Superseded by ',
      objectLink(capability.superseded_by, 'capability', titles.get(text(capability.superseded_by)))) : null);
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
  const capability = await lookup('get_capability', { id }, 'capability', id);
  const [governance, history, linked] = await Promise.all([
    // Governed as fetched, so a record whose kind is capability is checked too.
    call('govern_capability', { capability }),
    versionsView(capability, params),
    linkedArtifacts(text(capability.id)),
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
    section('Promotion and retirement', promotionView(capability, history.titles)),
    section('Governance', governanceView(governance)),
    section('Version history', history.view),
    linkedArtifactsSection(linked, 'capability'),
    extra.length ? section('Other fields', fields(extra)) : null,
    section('Operator actions', muted('Each change is shown as the exact tool call and made only after you confirm it. Nothing here runs the capability.'),
      operatorActions(capability, { reload, announce })));
}
