// The workspace browser: a small router over the address's #/ part. Each view
// reads what it shows through the tools and builds its part of the page.
import { call } from './api.js';
import { h, heading, errorBox } from './dom.js';
import { renderOverview, renderSearch, renderFind } from './overview.js';
import { renderRecords, renderRecord } from './records.js';
import { renderCapabilities, renderCapability } from './capabilities.js';
import {
  renderArtifacts, renderArtifact, renderActions, renderAction, renderRuns, renderRun, renderReceipts,
} from './collections.js';

const kRoutes = [
  [/^overview$/, renderOverview, 'overview'],
  [/^search$/, renderSearch, 'overview'],
  [/^find\/(.+)$/, renderFind, 'overview'],
  [/^records$/, renderRecords, 'records'],
  [/^record\/(.+)$/, renderRecord, 'records'],
  [/^capabilities$/, renderCapabilities, 'capabilities'],
  [/^capability\/(.+)$/, renderCapability, 'capabilities'],
  [/^artifacts$/, renderArtifacts, 'artifacts'],
  [/^artifact\/(.+)$/, renderArtifact, 'artifacts'],
  [/^actions$/, renderActions, 'actions'],
  [/^action\/(.+)$/, renderAction, 'actions'],
  [/^runs$/, renderRuns, 'runs'],
  [/^run\/(.+)$/, renderRun, 'runs'],
  [/^receipts$/, renderReceipts, 'receipts'],
];

const main = document.getElementById('main');
const statusLine = document.getElementById('status');
let generation = 0;

// Tells screen reader users (and everyone) what just happened.
export function announce(message) {
  statusLine.textContent = '';
  requestAnimationFrame(() => { statusLine.textContent = message; });
}

function parseHash() {
  const raw = window.location.hash.replace(/^#\/?/, '');
  const [path, query = ''] = raw.split('?');
  return { path, params: new URLSearchParams(query) };
}

function decodeID(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

function markSection(name) {
  for (const link of document.querySelectorAll('nav a[data-section]')) {
    if (link.dataset.section === name) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

// Builds the view the address names. A newer navigation wins over a slower
// older one. `moveFocus` puts keyboard focus on the view's heading.
async function show({ moveFocus }) {
  const mine = ++generation;
  const { path, params } = parseHash();
  const found = kRoutes.map(([pattern, view, name]) => [path.match(pattern), view, name])
    .find(([match]) => match);
  main.setAttribute('aria-busy', 'true');
  let view;
  try {
    if (!found) {
      view = h('div', {}, heading('Not found'), errorBox(`The page has no view named ${path}.`));
    } else {
      const [match, render, name] = found;
      markSection(name);
      view = await render({
        params,
        id: match[1] ? decodeID(match[1]) : '',
        announce,
        reload: () => show({ moveFocus: true }),
      });
    }
  } catch (err) {
    view = h('div', {}, heading('The workspace could not be read'), errorBox(err.message));
  }
  if (mine !== generation) return;
  main.replaceChildren(view);
  main.removeAttribute('aria-busy');
  const title = main.querySelector('h1');
  document.title = `${title ? title.textContent : 'sorrel'} · sorrel workspace`;
  if (moveFocus && title) title.focus();
}

async function start() {
  call('runtime_status').then((status) => {
    document.getElementById('workspace-name').textContent = status.workspace;
  }).catch(() => {});
  // The skip link moves focus without changing the address, which names the view.
  document.querySelector('.skip-link').addEventListener('click', (event) => {
    event.preventDefault();
    main.focus();
  });
  window.addEventListener('hashchange', () => {
    if (!window.location.hash.startsWith('#/')) return;
    statusLine.textContent = '';
    show({ moveFocus: true });
  });
  if (!window.location.hash.startsWith('#/')) {
    window.history.replaceState(null, '', '#/overview');
  }
  await show({ moveFocus: false });
}

start();
