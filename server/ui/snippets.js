// Snippets of stored text around the words a search matched, with those words
// marked. The marks are <mark> elements holding text nodes: stored text is
// never parsed as markup, here as everywhere on the page.
import { h } from './dom.js';

const kSnippetLength = 180;
// Where a snippet is taken from first: the texts a person reads.
const kProseKeys = ['body', 'summary', 'purpose', 'content', 'instructions', 'description', 'command', 'script'];

// The words of a query as the search tools take them: split at white space.
// Terms that find a whole stored value (a quoted JSON text, as tag filters
// send) are left out: they are not words of the prose.
export function queryWords(query) {
  const words = String(query || '').toLowerCase().split(/\s+/)
    .filter((w) => w && !w.startsWith('"'));
  return [...new Set(words)].sort((a, b) => b.length - a.length);
}

function pattern(words) {
  if (words.length === 0) return null;
  const escaped = words.map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'));
  return new RegExp(escaped.join('|'), 'giu');
}

// `text` as text nodes, each occurrence of a word wrapped in <mark>.
export function marked(text, words) {
  const span = h('span', {});
  const re = pattern(words);
  if (!re) {
    span.append(text);
    return span;
  }
  let last = 0;
  for (const match of text.matchAll(re)) {
    if (match.index > last) span.append(text.slice(last, match.index));
    span.append(h('mark', {}, match[0]));
    last = match.index + match[0].length;
  }
  if (last < text.length) span.append(text.slice(last));
  return span;
}

// Every text inside a stored value, with the key it sits under.
function* texts(value, key = '') {
  if (typeof value === 'string') {
    yield [key, value];
  } else if (Array.isArray(value)) {
    for (const item of value) yield* texts(item, key);
  } else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) yield* texts(v, k);
  }
}

// The part of `text` around its first match (or its start), cut at blanks
// where it can be, with "…" where it was cut.
function around(text, re) {
  const flat = text.replace(/\s+/g, ' ').trim();
  if (flat.length <= kSnippetLength) return flat;
  let start = 0;
  if (re) {
    re.lastIndex = 0;
    const match = re.exec(flat);
    if (match) start = Math.max(0, match.index - 60);
  }
  if (start > 0) {
    const blank = flat.indexOf(' ', start);
    if (blank !== -1 && blank - start < 20) start = blank + 1;
  }
  let end = Math.min(flat.length, start + kSnippetLength);
  if (end < flat.length) {
    const blank = flat.lastIndexOf(' ', end);
    if (blank > start + kSnippetLength / 2) end = blank;
  }
  return `${start > 0 ? '…' : ''}${flat.slice(start, end)}${end < flat.length ? '…' : ''}`;
}

// Keys that hold identifiers: a match there says little, so another text
// that matches is shown first.
function identifying(key) {
  return key === 'id' || key.endsWith('_id') || key.endsWith('_ids');
}

// A short passage of `item` for a list or a search result: the first prose
// text that holds a query word, else the longest other stored text that does
// (named by its key, so the reader sees why the item matched; identifiers
// last), else the start of the prose; with the words marked. Null when the
// item has nothing to show.
export function snippet(item, words, { skip = ['title', 'name'] } = {}) {
  const re = pattern(words);
  const matches = (t) => {
    if (!re) return false;
    re.lastIndex = 0;
    return re.test(t);
  };
  const prose = kProseKeys.map((k) => [k, item[k]]).filter(([, v]) => typeof v === 'string' && v.trim());
  let found = prose.find(([, v]) => matches(v));
  let label = '';
  if (!found && re) {
    let best = null;
    for (const [key, value] of texts(item)) {
      if (skip.includes(key) || !value.trim() || !matches(value)) continue;
      const rank = [identifying(key) ? 0 : 1, value.length];
      if (!best || rank[0] > best.rank[0] || (rank[0] === best.rank[0] && rank[1] > best.rank[1])) {
        best = { key, value, rank };
      }
    }
    if (best) {
      found = [best.key, best.value];
      label = `${best.key}: `;
    }
  }
  if (!found) found = prose[0];
  if (!found) return null;
  return h('p', { class: 'snippet' }, label ? h('span', { class: 'snippet-key' }, label) : null,
    marked(around(found[1], re), words));
}
