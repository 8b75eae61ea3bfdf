// Runs with their steps, and the receipts of single action runs with their
// output. Both lists come newest first.
import { call, lookup, workspaceCounts } from './api.js';
import {
  h, heading, section, muted, route, statusBadge, timeText, objectLink, idCode, table, text, has,
  fields, valueView, outputBlock, formatCount, plural,
} from './dom.js';
import { loadPage, pager, pageParam } from './paging.js';
import { filterForm, choiceOptions, countedEntries } from './filters.js';
import { queryWords, snippet } from './snippets.js';
import { emptyList } from './states.js';
import { linkedArtifacts, linkedArtifactsSection } from './links.js';
import { kRunStatuses, kReceiptStatuses } from './overview.js';
import { capabilityTitles } from './capabilities.js';

// The titles of the capabilities that `runs` name. A run names its
// capability by the key it was started with, which may name nothing.
function titlesFor(runs) {
  return capabilityTitles(runs.map((r) => r.capability_id));
}

function capabilityCell(run, titles) {
  const id = text(run.capability_id);
  if (!id) return h('span', { class: 'muted' }, '—');
  return objectLink(id, 'capability', titles.get(id) || id);
}

// Runs or receipts newest first, with the filters of the address.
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
  return { ...loaded, page };
}

function runFilters(path, params, counts, known, label) {
  return filterForm({
    path, params, label,
    fields: [
      { name: 'q', label: 'Search', kind: 'search' },
      { name: 'status', label: 'Status', kind: 'choice', options: choiceOptions('any status', countedEntries(counts, known), params.get('status')) },
    ],
  });
}

function summaryOf(total, one, many, filtered, announce) {
  const summary = `${plural(total, one, many)}${filtered ? (total === 1 ? ' matches' : ' match') : ''}. Newest first.`;
  if (filtered) announce(summary, { visible: false });
  return h('p', { class: 'summary' }, summary);
}

export async function renderRuns({ params, announce }) {
  const [counts, { items, total, page }] = await Promise.all([workspaceCounts(), newestRuns(params, {}, 'runs')]);
  const titles = await titlesFor(items);
  const filtered = Boolean(params.get('q') || params.get('status'));
  const words = queryWords(params.get('q'));
  return h('div', {},
    heading('Runs'),
    runFilters('runs', params, counts.breakdown.runs.status, kRunStatuses, 'Filter runs'),
    summaryOf(total, 'run', 'runs', filtered, announce),
    items.length === 0 ? emptyList({
      filtered, noun: 'run', clearHref: route('runs'),
      arrives: 'A run is logged when an agent runs a capability, or keeps a log by hand with start_capability_run and record_run_step.',
    }) : table('Runs, newest first', [
      ['Title', (r) => h('div', {}, objectLink(r.id, 'run', text(r.title) || text(r.id)), words.length ? snippet(r, words) : null)],
      ['Status', (r) => statusBadge(r.status)],
      ['Capability', (r) => capabilityCell(r, titles)],
      ['Steps', (r) => formatCount(Array.isArray(r.steps) ? r.steps.length : 0)],
      ['Started', (r) => timeText(r.created_at)],
      ['Completed', (r) => timeText(r.completed_at)],
    ], items),
    pager({ page, shown: items.length, total, label: 'Run pages', hrefFor: (p) => route('runs', { ...Object.fromEntries(params), page: p }) }));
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
  const run = await lookup('get_run', { id }, 'run', id);
  const [titles, linked] = await Promise.all([titlesFor([run]), linkedArtifacts(text(run.id))]);
  const steps = Array.isArray(run.steps) ? run.steps : [];
  return h('article', {},
    heading(text(run.title) || text(run.id)),
    h('p', { class: 'meta' }, statusBadge(run.status), ' · capability ', capabilityCell(run, titles),
      ' · ', idCode(run.id), ' · started ', timeText(run.created_at), ' · completed ', timeText(run.completed_at)),
    section('Input', valueView(run.input)),
    section('Steps', steps.length === 0 ? muted('No steps recorded.') : h('ol', { class: 'timeline', 'aria-label': 'Steps' },
      steps.map((step, i) => h('li', {}, h('h3', {}, `${i + 1}. ${text(step.label)}`, ' ', timeText(step.at)),
        step.payload && has(step.payload.status) ? statusBadge(step.payload.status) : null,
        payloadView(step.payload))))),
    section('Output', has(run.output) ? valueView(run.output) : muted('The run has no output yet.')),
    linkedArtifactsSection(linked, 'run'));
}

export function receiptView(receipt) {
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

export async function renderReceipts({ params, announce }) {
  const [counts, { items, total, page }] = await Promise.all([
    workspaceCounts(), newestRuns(params, { kind: 'action_receipt' }, 'receipts'),
  ]);
  const filtered = Boolean(params.get('q') || params.get('status'));
  return h('div', {},
    heading('Action receipts'),
    h('p', {}, 'Each receipt records one run of a single stored action, with what it printed. This page lists them and never runs anything.'),
    runFilters('receipts', params, counts.breakdown.action_receipts.status, kReceiptStatuses, 'Filter receipts'),
    summaryOf(total, 'receipt', 'receipts', filtered, announce),
    items.length === 0 ? emptyList({
      filtered, noun: 'receipt', clearHref: route('receipts'),
      arrives: 'A receipt is written each time an agent runs a single stored action.',
    }) : h('div', { class: 'receipts' }, items.map(receiptView)),
    pager({ page, shown: items.length, total, label: 'Receipt pages', hrefFor: (p) => route('receipts', { ...Object.fromEntries(params), page: p }) }));
}
