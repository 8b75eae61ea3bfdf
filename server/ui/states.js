// What the page says when there is nothing to show or something went wrong:
// an identifier that names nothing, a workspace no agent has used yet, a tool
// or the server failing. Each says what happened and what to do next.
import { NotFound, ToolError } from './api.js';
import { h, heading, errorBox, muted, route, section } from './dom.js';

// Where the README explains connecting an agent host.
export const kConnectSection = 'Connect it to your agent host';

// Where the list of each kind of object lives, for the "not found" views.
const kLists = {
  record: ['records', 'Records'],
  capability: ['capabilities', 'Capabilities'],
  artifact: ['artifacts', 'Artifacts'],
  action: ['actions', 'Actions'],
  run: ['runs', 'Runs'],
};

export function notFoundView(what, id) {
  const [list, listName] = kLists[what] || ['overview', 'Overview'];
  return h('div', { class: 'state not-found' },
    heading(`No ${what} ${id}`),
    h('p', {}, `This workspace holds no ${what} with the identifier `, h('code', {}, id),
      '. It may have been mistyped, or the link may come from another workspace.'),
    h('ul', {},
      h('li', {}, h('a', { href: route('search', { q: id }) }, 'Search the whole workspace for this text')),
      h('li', {}, h('a', { href: route(list) }, `All ${listName.toLowerCase()}`))));
}

export function unknownViewView(path) {
  return h('div', { class: 'state not-found' }, heading('No such view'),
    h('p', {}, 'The page has no view named ', h('code', {}, path), '.'),
    h('p', {}, h('a', { href: route('overview') }, 'Go to the overview')));
}

// A view that could not be built: names the tool that failed and its message.
// When the server did not answer at all, says so and how to bring it back.
export function failureView(err, retry) {
  if (err instanceof NotFound) return notFoundView(err.what, err.id);
  const retryButton = h('button', { type: 'button', onclick: retry }, 'Try again');
  if (err instanceof ToolError && err.unreachable) {
    return h('div', { class: 'state failure' },
      heading('sorrel serve does not answer'),
      errorBox(`The call of ${err.tool} got no answer: ${err.message}.`),
      h('p', {}, 'The server may have stopped. Start it again (', h('code', {}, 'sorrel serve'),
        ' with the same root and workspace), then try again. Nothing on this page is lost: it reads everything anew.'),
      h('p', {}, retryButton));
  }
  const what = err instanceof ToolError && err.tool ? `The tool ${err.tool} failed` : 'The page failed';
  return h('div', { class: 'state failure' },
    heading('This view could not be shown'),
    errorBox(`${what}: ${err.message}`),
    h('p', {}, 'Other views may still work. If the message names the database, check the server\'s standard error.'),
    h('p', {}, retryButton));
}

// A line of text for a shell: the word as it is when it needs no quoting,
// else in single quotes.
function shellWord(word) {
  return /^[A-Za-z0-9_./:=@%+-]+$/.test(word) ? word : `'${word.replace(/'/g, '\'\\\'\'')}'`;
}

// How an agent gets connected to this workspace, for a workspace that no agent
// has written to yet. `status` is runtime_status; `seeded` is true when the
// only record is the one `sorrel init` writes.
export function firstRunSection(status, { seeded }) {
  const init = `sorrel init --root ${shellWord(status.root)} --workspace ${shellWord(status.workspace)}`;
  return section('Getting started',
    h('p', {}, seeded
      ? `Only the record that sorrel init writes is here: no agent has stored anything in ${status.workspace} yet.`
      : `Nothing is stored in ${status.workspace} yet.`,
    ' Records, capabilities, artifacts and runs arrive when an agent host (goose, or any host that speaks MCP) starts ',
    h('code', {}, 'sorrel mcp'), ' on this workspace and calls its tools. To connect one:'),
    h('ol', { class: 'steps' },
      h('li', {}, 'Prepare the workspace and write the host\'s configuration:',
        h('pre', { class: 'command', tabindex: '0', 'aria-label': 'Command' }, init),
        muted('It prints the database it opened and the goose extension file it wrote.')),
      h('li', {}, 'Add sorrel to your agent host as the README\'s section ', h('q', {}, kConnectSection),
        ' shows: goose takes the file sorrel init wrote; other hosts take the command ',
        h('code', {}, `sorrel mcp --root ${shellWord(status.root)} --workspace ${shellWord(status.workspace)}`),
        '. Installed, the README is /usr/share/doc/sorrel/README.md.'),
      h('li', {}, 'Ask the agent to work. This page shows what it stores; press / to search it.')));
}

// The message of a list that shows nothing: with filters, that none matches
// (and a way back to the whole list); without, that the collection is empty
// and how its objects arrive.
export function emptyList({ filtered, noun, nouns = `${noun}s`, clearHref, arrives }) {
  if (filtered) {
    return h('div', { class: 'state empty' }, h('p', {}, `No ${noun} matches these filters.`),
      h('p', {}, h('a', { href: clearHref }, 'Clear the filters')));
  }
  return h('div', { class: 'state empty' }, h('p', {}, `No ${nouns} yet. `, arrives),
    h('p', {}, 'An agent connects as the README\'s section ', h('q', {}, kConnectSection), ' shows.'));
}

// A section whose content is read after the rest of the view is shown: for
// tools that read the whole workspace, so that the view does not wait for
// them. `load()` gives a promise; `render(value)` what to show. A failure is
// shown in the section, naming the tool.
export function laterSection(title, waiting, load, render) {
  const body = h('div', { 'aria-busy': 'true' }, muted(waiting));
  load().then((value) => {
    body.replaceChildren(render(value));
  }).catch((err) => {
    const what = err instanceof ToolError && err.tool ? `The tool ${err.tool} failed` : 'Reading failed';
    body.replaceChildren(errorBox(`${what}: ${err.message}`));
  }).finally(() => body.removeAttribute('aria-busy'));
  return section(title, body);
}
