// Paging through a listing one page at a time, so a workspace of any size
// never loads a whole collection.
import { h, formatCount } from './dom.js';

export const kPageSize = 25;

// The page numbered `page` (from 0). fetchPage(offset, limit) gives
// {items, total}. Newest first needs the total first: the first call takes
// the oldest page and learns it; when the whole list fits in that page it is
// all there is, else a second call takes the page from the end.
export async function loadPage({ page, newestFirst, fetchPage, pageSize = kPageSize }) {
  if (!newestFirst) {
    const { items, total } = await fetchPage(page * pageSize, pageSize);
    return { items, total };
  }
  const first = await fetchPage(0, pageSize);
  const { total } = first;
  const end = total - page * pageSize;
  if (end <= 0) return { items: [], total };
  const start = Math.max(0, end - pageSize);
  if (end <= first.items.length) return { items: first.items.slice(start, end).reverse(), total };
  const { items } = await fetchPage(start, end - start);
  return { items: items.slice().reverse(), total };
}

// "Showing 26–50 of 1,234" with links to the first, previous, next and last
// pages. `total` may be null when unknown; then `hasMore` says whether a next
// page exists.
export function pager({ page, shown, total, hasMore, hrefFor, label, pageSize = kPageSize }) {
  const first = page * pageSize + 1;
  const last = page * pageSize + shown;
  const pages = total === null || total === undefined ? null : Math.max(1, Math.ceil(total / pageSize));
  const more = pages === null ? Boolean(hasMore) : page + 1 < pages;
  const summary = shown === 0
    ? 'Nothing to show on this page.'
    : `Showing ${formatCount(first)}–${formatCount(last)}${pages === null ? '' : ` of ${formatCount(total)}`}`;
  const link = (name, target, enabled) => (enabled
    ? h('a', { href: hrefFor(target), class: 'page-link' }, name)
    : h('span', { class: 'page-link disabled', 'aria-disabled': 'true' }, name));
  return h('nav', { class: 'pager', 'aria-label': label },
    h('p', {}, summary),
    h('p', { class: 'page-links' },
      link('First', 0, page > 0),
      link('Previous', page - 1, page > 0),
      link('Next', page + 1, more),
      pages === null ? null : link('Last', pages - 1, page + 1 < pages)));
}

// The page number from a route parameter: a whole number from 0.
export function pageParam(params) {
  const n = Number.parseInt(params.get('page') || '0', 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}
