// Reading the hand-written labelled set of the relevance benchmark:
// relevance/memory.txt (the workspace) and relevance/queries.txt (the
// queries with the ids a careful engineer would want).
import fs from 'node:fs';

// The entries of memory.txt: { id, artifact, kind, status, created_at, tags,
// title, body }. Lines starting with # are comments; a blank line ends an entry.
export function readMemory(file) {
  const entries = [];
  const blocks = fs
    .readFileSync(file, 'utf8')
    .split('\n')
    .filter((line) => !line.startsWith('#'))
    .join('\n')
    .split(/\n\s*\n/);
  for (const block of blocks) {
    const lines = block.split('\n').filter((line) => line.trim() !== '');
    if (lines.length === 0) continue;
    if (lines.length < 3) throw new Error(`memory.txt: incomplete entry: ${lines[0]}`);
    const head = lines[0].split('|').map((part) => part.trim());
    if (head.length !== 5) throw new Error(`memory.txt: bad head line: ${lines[0]}`);
    const [id, kind, status, date, tags] = head;
    entries.push({
      id,
      artifact: id.startsWith('a'),
      kind,
      status,
      created_at: `${date}T09:00:00Z`,
      tags: tags
        .split(',')
        .map((tag) => tag.trim())
        .filter(Boolean),
      title: lines[1].trim(),
      body: lines.slice(2).join('\n').trim(),
    });
  }
  const seen = new Set();
  for (const entry of entries) {
    if (seen.has(entry.id)) throw new Error(`memory.txt: duplicate id ${entry.id}`);
    seen.add(entry.id);
  }
  return entries;
}

// The queries: { id, type, text, wanted: [ids] }; every wanted id must exist.
export function readQueries(file, entries) {
  const known = new Set(entries.map((entry) => entry.id));
  const queries = [];
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    if (line.startsWith('#') || line.trim() === '') continue;
    const parts = line.split('|').map((part) => part.trim());
    if (parts.length !== 4) throw new Error(`queries.txt: bad line: ${line}`);
    const [id, type, text, wanted] = parts;
    const ids = wanted.split(/\s+/).filter(Boolean);
    for (const wantedID of ids) {
      if (!known.has(wantedID)) throw new Error(`queries.txt: ${id} wants unknown ${wantedID}`);
    }
    queries.push({ id, type, text, wanted: ids });
  }
  return queries;
}
