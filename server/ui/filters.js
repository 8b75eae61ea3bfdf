// The filters above a list: a search box that searches as you type and
// choices (status, kind, tag) that apply as soon as one is picked, each
// option with how many objects it would show. There is no Apply button.
import { h, route, formatCount } from './dom.js';
import { labelled, input, select } from './forms.js';
import { navigate, afterTyping } from './nav.js';

// Options for a choice: "any …" first, then [value, label, count] triples.
// The current value stays a choice even when no count names it (a tag from a
// link, a status no object holds any more).
export function choiceOptions(anyLabel, entries, current) {
  const options = [['', anyLabel]];
  const seen = new Set();
  for (const [value, label, count] of entries) {
    // An empty text cannot be asked for apart from "any".
    if (value === '') continue;
    seen.add(value);
    options.push([value, count === undefined || count === null ? label : `${label} (${formatCount(count)})`]);
  }
  if (current && !seen.has(current)) options.push([current, current]);
  return options;
}

// [value, value, count] entries from a {text: count} object: the `known`
// values first in their order (also when none holds them), then the others,
// most frequent first.
export function countedEntries(counts, known = []) {
  const all = counts && typeof counts === 'object' ? counts : {};
  const entries = known.map((v) => [v, v, all[v] || 0]);
  const others = Object.entries(all).filter(([v]) => !known.includes(v))
    .sort(([a, m], [b, n]) => n - m || a.localeCompare(b));
  for (const [v, n] of others) entries.push([v, v === '' ? '(none)' : v, n]);
  return entries;
}

// The filter form of the list at `path`. `fields` are
//   {name, label, kind: 'search', placeholder} or
//   {name, label, kind: 'choice', options: [[value, label]], hint}
// `keep` holds parameters that stay as they are (e.g. order). Every change
// goes to the list's first page with the new filters.
export function filterForm({ path, params, label, fields, keep = {} }) {
  const controls = {};
  const values = () => {
    const out = { ...keep };
    for (const { name } of fields) out[name] = controls[name].value.trim();
    return out;
  };
  const go = (how) => navigate(route(path, values()), how);
  const parts = fields.map((field) => {
    const current = params.get(field.name) || '';
    const key = `${path}:${field.name}`;
    let control;
    if (field.kind === 'search') {
      control = input(field.name, current, {
        type: 'search', placeholder: field.placeholder || 'type to search; / from anywhere',
        'data-focus-key': key, 'data-search': '', 'aria-keyshortcuts': '/', enterkeyhint: 'search',
      });
      control.addEventListener('input', () => afterTyping(() => go({ typing: true })));
    } else {
      control = select(field.name, field.options, current);
      control.setAttribute('data-focus-key', key);
      control.addEventListener('change', () => go({ keepFocus: true }));
    }
    controls[field.name] = control;
    return labelled(field.label, control, field.hint);
  });
  const form = h('form', { class: 'filters', 'aria-label': label }, parts);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    go({ typing: true });
  });
  return form;
}
