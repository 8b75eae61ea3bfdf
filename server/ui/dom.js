// Building the page from stored data. Every stored value becomes a text node
// (textContent or Element.append of a string); nothing here parses data as
// markup, so a title such as <img src=x onerror=...> shows as those characters.

// h('p', {class: 'x'}, 'text', child) builds an element. Props: "class",
// "text", on<event> handlers, "href" (page-internal links only) and any other
// attribute as text.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') el.className = value;
    else if (key === 'text') el.textContent = String(value);
    else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (key === 'href') el.setAttribute('href', internalHref(value));
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  appendAll(el, children);
  return el;
}

export function appendAll(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : String(child));
  }
  return el;
}

// Links stay inside the page: only "#/..." addresses are ever written.
function internalHref(href) {
  return typeof href === 'string' && href.startsWith('#/') ? href : '#/overview';
}

// "#/records?status=active" from a route and its parameters (empty ones left out).
export function route(path, params = {}) {
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null && value !== '') query.set(key, String(value));
  }
  const text = query.toString();
  return `#/${path}${text ? `?${text}` : ''}`;
}

export function text(value) {
  if (value === undefined || value === null) return '';
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export function has(value) {
  return value !== undefined && value !== null && value !== '';
}

// The statuses the tools know; other status texts show without a colour.
const kKnownStatuses = new Set([
  'draft', 'active', 'accepted', 'resolved', 'superseded', 'deprecated', 'testing', 'revoked',
  'running', 'completed', 'failed', 'manual',
]);

export function statusBadge(status) {
  const name = text(status);
  const known = kKnownStatuses.has(name) ? ` status-${name}` : '';
  return h('span', { class: `badge${known}` }, name || '(none)');
}

// "2026-03-02 14:05:09 UTC" for a stored timestamp; other texts as they are.
export function exactTime(value) {
  return text(value).replace('T', ' ').replace(/Z$/, ' UTC');
}

const kUnits = [
  ['year', 365 * 86400], ['month', 30 * 86400], ['week', 7 * 86400], ['day', 86400],
  ['hour', 3600], ['minute', 60],
];
const kRelative = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });

// "5 minutes ago", "yesterday", "3 months ago"; the stored text itself when it
// is not a time.
export function relativeTime(value, now = Date.now()) {
  const at = Date.parse(text(value));
  if (Number.isNaN(at)) return text(value);
  const seconds = Math.round((at - now) / 1000);
  if (Math.abs(seconds) < 45) return seconds <= 0 ? 'just now' : 'in a few seconds';
  for (const [unit, size] of kUnits) {
    if (Math.abs(seconds) >= size * (unit === 'minute' ? 0.75 : 1)) {
      return kRelative.format(Math.round(seconds / size), unit);
    }
  }
  return kRelative.format(Math.round(seconds / 60), 'minute');
}

// A timestamp as people say it ("5 minutes ago"), with the exact time on
// hover and in the datetime attribute. The texts move on while the page stays
// open (see refreshTimes).
export function timeText(value) {
  if (!has(value)) return h('span', { class: 'muted' }, '—');
  const exact = exactTime(value);
  return h('time', { datetime: text(value), title: exact, 'data-relative': '' }, relativeTime(value));
}

// Brings every relative time on the page up to date.
export function refreshTimes(root = document) {
  for (const el of root.querySelectorAll('time[data-relative]')) {
    el.textContent = relativeTime(el.getAttribute('datetime'));
  }
}

// A stored value of any kind: text as it is, anything else as indented JSON.
export function valueView(value) {
  if (typeof value === 'string') return h('span', { class: 'prose' }, value);
  if (value === null || value === undefined) return h('span', { class: 'muted' }, 'null');
  if (typeof value !== 'object') return h('code', {}, String(value));
  const compact = JSON.stringify(value);
  if (compact.length <= 80) return h('code', {}, compact);
  return h('pre', { class: 'json' }, JSON.stringify(value, null, 2));
}

// A long text kept as written, line breaks and all.
export function prose(value, label) {
  return h('div', { class: 'prose block', 'aria-label': label || null }, text(value));
}

// Program output: scrollable, reachable by keyboard.
export function outputBlock(value, label) {
  return h('pre', { class: 'output', tabindex: '0', role: 'region', 'aria-label': label }, text(value));
}

// Key and value pairs as a description list; values through valueView.
export function fields(pairs) {
  const dl = h('dl', { class: 'fields' });
  for (const [name, value] of pairs) {
    if (!has(value)) continue;
    dl.append(h('dt', {}, name), h('dd', {}, value instanceof Node ? value : valueView(value)));
  }
  return dl;
}

export function section(title, ...children) {
  const id = `s-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
  return h('section', { 'aria-labelledby': id }, h('h2', { id }, title), ...children);
}

export function heading(title, ...extra) {
  return h('h1', { tabindex: '-1' }, title || '(untitled)', ...extra);
}

export function muted(message) {
  return h('p', { class: 'muted' }, message);
}

export function errorBox(message) {
  return h('p', { class: 'error', role: 'alert' }, message);
}

// How a list asked for ranked results is ordered. The page asks with
// "match" "any"; a server that does not rank ignores it and gives its
// matches in stored order, and the page cannot tell the two apart.
export const kRankedOrder = 'In the search\'s order (the best matches first where the server ranks them)';

// A count with its noun: "1 record", "1,204 records".
export function plural(n, one, many = `${one}s`) {
  return `${formatCount(n)} ${Number(n) === 1 ? one : many}`;
}

// Where an identifier leads: by the kind it names, else by its prefix.
const kRoutes = [
  ['record', 'record'], ['capability_version', 'capability'], ['capability', 'capability'],
  ['artifact', 'artifact'], ['action_receipt', 'receipts'], ['action', 'action'], ['run', 'run'],
];

export function objectHref(id, kind) {
  const wanted = text(kind).toLowerCase();
  // Receipts have no page of their own: their list shows each one whole.
  if (wanted === 'action_receipt') return route('receipts', { q: id });
  for (const [name, path] of kRoutes) {
    if (wanted === name) return route(`${path}/${encodeURIComponent(id)}`);
  }
  for (const [name, path] of kRoutes) {
    if (text(id).startsWith(`${name}_`) && path !== 'receipts') {
      return route(`${path}/${encodeURIComponent(id)}`);
    }
  }
  return route(`find/${encodeURIComponent(id)}`);
}

export function objectLink(id, kind, label) {
  if (!has(id)) return h('span', { class: 'muted' }, '—');
  return h('a', { href: objectHref(text(id), kind) }, label || text(id));
}

export function idCode(id) {
  return h('code', { class: 'id' }, text(id));
}

export function tagList(tags) {
  const list = Array.isArray(tags) ? tags : has(tags) ? [tags] : [];
  if (list.length === 0) return h('span', { class: 'muted' }, 'no tags');
  return h('ul', { class: 'tags', 'aria-label': 'Tags' },
    list.map((tag) => h('li', {}, h('a', { href: route('records', { tag: text(tag) }) }, text(tag)))));
}

// A table: columns are [header, cell(item)] pairs.
export function table(caption, columns, items) {
  return h('table', {},
    h('caption', { class: 'visually-hidden' }, caption),
    h('thead', {}, h('tr', {}, columns.map(([name]) => h('th', { scope: 'col' }, name)))),
    h('tbody', {}, items.map((item) => h('tr', {}, columns.map(([, cell]) => h('td', {}, cell(item)))))));
}

export function formatCount(n) {
  return Number(n || 0).toLocaleString('en-US');
}
