// Links seen from their other end: the artifacts whose links name an object,
// shown on that object's page. An artifact keeps its links; nothing is kept
// at the target, so the page finds them by searching the artifacts for the
// target's identifier as a whole stored text.
import { call, exactTerm } from './api.js';
import { section, muted, objectLink, statusBadge, timeText, table, text } from './dom.js';

const kSearched = 100;

// The artifacts that link to `id`, each with the link entries that name it.
export async function linkedArtifacts(id) {
  // "all" keeps the search exact on a server where a task defaults to ranked.
  const found = await call('get_relevant_context', { task: exactTerm(id), match: 'all', limit: kSearched });
  const linking = [];
  for (const artifact of found.artifacts || []) {
    const links = Array.isArray(artifact.links) ? artifact.links : [];
    const own = links.filter((l) => l && typeof l === 'object' && text(l.target_id) === id);
    if (own.length) linking.push({ artifact, links: own });
  }
  return { linking, searched: (found.artifacts || []).length, complete: (found.artifacts || []).length < kSearched };
}

export function linkedArtifactsSection({ linking, complete }, noun) {
  const rows = linking.flatMap(({ artifact, links }) => links.map((link) => ({ artifact, link })));
  return section('Linked artifacts',
    rows.length === 0 ? muted(`No artifact links to this ${noun}.`) : table(`Artifacts linked to this ${noun}`, [
      ['Artifact', ({ artifact }) => objectLink(artifact.id, 'artifact', text(artifact.title) || text(artifact.id))],
      ['Relation', ({ link }) => text(link.relation)],
      ['Kind', ({ artifact }) => text(artifact.kind)],
      ['Status', ({ artifact }) => statusBadge(artifact.status)],
      ['Linked', ({ link }) => timeText(link.at)],
    ], rows),
    complete ? null : muted(`Only the first ${kSearched} artifacts that mention this identifier were looked at.`));
}
