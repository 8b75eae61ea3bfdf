// The workspace browser: a small router over the address's #/ part. Each view
// reads what it shows through the tools and builds its part of the page.
import { workspaceCounts } from './api.js';
import { refreshTimes } from './dom.js';
import { setViewShower, cancelTyping } from './nav.js';
import { renderOverview } from './overview.js';
import { renderSearch, renderFind } from './search.js';
import { renderRecords, renderRecord } from './records.js';
import { renderCapabilities, renderCapability } from './capabilities.js';
import { renderArtifacts, renderArtifact, renderActions, renderAction } from './collections.js';
import { renderRuns, renderRun, renderReceipts } from './runs.js';
import { failureView, unknownViewView } from './states.js';
import { startThemeChoice } from './theme.js';

const kRoutes = [
  [/^overview$/, renderOverview, 'overview'],
  [/^search$/, renderSearch, 'search'],
  [/^find\/(.+)$/, renderFind, 'search'],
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
// The address of the view being shown or built.
let shownHash = '';

const liveLine = document.getElementById('live');

// Tells screen reader users (and everyone) what just happened. Counts that a
// view also shows (how many results a search found) are told to screen
// readers only.
export function announce(message, { visible = true } = {}) {
  const line = visible ? statusLine : liveLine;
  line.textContent = '';
  requestAnimationFrame(() => { line.textContent = message; });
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

// The control that has focus inside the view, when it can be found again in
// the rebuilt view (search boxes and filter choices carry data-focus-key).
function focusedControl() {
  const active = document.activeElement;
  if (!active || !main.contains(active) || !active.dataset || !active.dataset.focusKey) return null;
  return active;
}

// Gives the rebuilt view's matching control the focus, and a text box what
// was typed into the old one while the view was being built. When that text
// differs from what the view searched for, the box searches again.
function restoreFocus(old) {
  const next = main.querySelector(`[data-focus-key="${CSS.escape(old.dataset.focusKey)}"]`);
  if (!next) return;
  const typed = 'selectionStart' in old && old.type !== 'select-one';
  if (typed && next.value !== old.value) {
    next.value = old.value;
    next.dispatchEvent(new Event('input'));
  }
  next.focus();
  if (typed) {
    try {
      next.setSelectionRange(old.selectionStart, old.selectionEnd);
    } catch {
      // Some input types have no selection; the caret stays at the end.
    }
  }
}

// Builds the view the address names. A newer navigation wins over a slower
// older one. `moveFocus` puts keyboard focus on the view's heading;
// `keepFocus` leaves it on the control it was on (see restoreFocus).
async function show({ moveFocus, keepFocus = false }) {
  const mine = ++generation;
  shownHash = window.location.hash;
  const { path, params } = parseHash();
  const found = kRoutes.map(([pattern, view, name]) => [path.match(pattern), view, name])
    .find(([match]) => match);
  main.setAttribute('aria-busy', 'true');
  let view;
  try {
    if (!found) {
      view = unknownViewView(path);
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
    view = failureView(err, () => show({ moveFocus: true }));
  }
  if (mine !== generation) return;
  const old = keepFocus ? focusedControl() : null;
  main.replaceChildren(view);
  // Which address the view shows, for anyone waiting for it (the browser tests).
  main.dataset.address = shownHash;
  main.removeAttribute('aria-busy');
  const title = main.querySelector('h1');
  document.title = `${title ? title.textContent : 'sorrel'} · sorrel workspace`;
  if (old) restoreFocus(old);
  else if (moveFocus && title) title.focus();
}

// "/" goes to the search box of the view, or to the whole-workspace search
// when the view has none, unless the operator is typing somewhere.
function searchShortcut(event) {
  if (event.key !== '/' || event.ctrlKey || event.metaKey || event.altKey) return;
  const target = event.target;
  if (target && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName))) return;
  if (document.querySelector('dialog[open]')) return;
  event.preventDefault();
  const box = main.querySelector('input[data-search]');
  if (box) {
    box.focus();
    box.select();
    return;
  }
  window.history.pushState(null, '', '#/search');
  show({ moveFocus: false }).then(() => main.querySelector('input[data-search]')?.focus());
}

async function start() {
  setViewShower(show);
  startThemeChoice(document.getElementById('theme'));
  // The overview, the usual first view, reads the same answer.
  workspaceCounts().then((status) => {
    document.getElementById('workspace-name').textContent = status.workspace;
  }).catch(() => {});
  // The skip link moves focus without changing the address, which names the view.
  document.querySelector('.skip-link').addEventListener('click', (event) => {
    event.preventDefault();
    main.focus();
  });
  document.addEventListener('keydown', searchShortcut);
  // A followed link, an address typed in, Back and Forward (also over the
  // addresses set while typing, which fire only popstate). A link fires both
  // events; the view is built once.
  const followAddress = () => {
    if (!window.location.hash.startsWith('#/') || window.location.hash === shownHash) return;
    cancelTyping();
    statusLine.textContent = '';
    show({ moveFocus: true });
  };
  window.addEventListener('hashchange', followAddress);
  window.addEventListener('popstate', followAddress);
  setInterval(() => refreshTimes(main), 30000);
  if (!window.location.hash.startsWith('#/')) {
    window.history.replaceState(null, '', '#/overview');
  }
  await show({ moveFocus: false });
}

start();
