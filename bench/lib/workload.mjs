// Deterministic, realistic record contents: the same workspace for sorrel and
// for the peer at every run, so that runs can be compared.

// The search text. Neither word occurs anywhere else in the generated data;
// the phrase is placed, as adjacent words, in one record of every 200, so a
// word search (sorrel) and a substring search (the peer) find the same records.
export const kSearchQuery = 'cache invalidation';
// A search that finds nothing: its first word is that of the phrase, its second
// occurs nowhere. A search may stop once it has the 40 records it gives, which
// the phrase yields within the first 8,000 records; this one has to look at all.
export const kMissQuery = 'cache stampede';
// A search that finds nothing although every run of three letters of it
// occurs in every 1,024 records in a row ("token" and, in other words,
// "ens"): a filter of such runs per block of records cannot rule any block
// out.
export const kMissEverywhereQuery = 'tokens';
const kPhraseEvery = 200;
const kPhraseAt = 7;

export const kWorkspace = 'bench';

const kWords = `
agent api argument assert async backlog batch benchmark binary boundary branch
buffer build bundle call callback caller channel checkout checksum client
clock commit compile compiler config connection container context coverage
crash cursor daemon database deadline debug decoder default dependency deploy
diff directory disk docker draft encoder endpoint entry environment error
event exit export failure feature fetch field file filter fixture flag flaky
flush fork format gateway handler hash header heap hook host identifier
import index input install integer interface issue iterator job journal json
kernel key latency layer lease library limit linker lint list listener load
lock log loop manifest memory merge message metric migration mock module
mutex namespace network node null object offset option order output owner
package page panic parser patch path payload peer pipe platform plugin
pointer policy pool port prefix process profile prompt protocol proxy queue
quota range reader record redirect refactor regex registry release replica
report repository request resolver response retry review revision rollback
route runner runtime sandbox schema scope script secret segment selector
server service session shard shell signal snapshot socket source stack
state status storage stream string struct subprocess suite symbol sync
syntax table tag task template tenant test thread timeout timer token tool
trace transaction transport tree trigger tuple type unicode upload user
utf8 value variable vector vendor version view volume warning watcher
webhook window worker workspace wrapper writer yaml zone
`
  .trim()
  .split(/\s+/);

const kVerbs = `
adds avoids blocks breaks changes checks cleans closes collects
compares copies counts creates drops escapes expires fails fixes flushes
guards handles hides holds ignores keeps leaks limits loads locks logs
merges misses moves names opens orders parses passes prints reads rejects
removes renames repeats replaces resets retries returns reuses saves scans
sends serves shows skips sorts splits starts stops stores strips times
trims truncates updates uses validates waits wraps writes
`
  .trim()
  .split(/\s+/);

const kKinds = ['note', 'evidence', 'decision', 'issue', 'handoff'];
const kStatuses = ['draft', 'active', 'active', 'accepted'];
const kTags = [
  'build',
  'ci',
  'storage',
  'protocol',
  'search',
  'perf',
  'security',
  'docs',
  'release',
  'testing',
  'infra',
  'api',
  'ux',
  'deps',
  'flaky',
  'followup',
];

// mulberry32: a small seeded generator, enough for varied text.
export function makeRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function pick(random, list) {
  return list[Math.floor(random() * list.length)];
}

function sentence(random) {
  const n = 5 + Math.floor(random() * 6);
  const words = [];
  for (let i = 0; i < n; ++i) words.push(i === 2 ? pick(random, kVerbs) : pick(random, kWords));
  return words.join(' ');
}

function body(random, withPhrase) {
  const sentences = [];
  let length = 0;
  while (length < 50) {
    const s = sentence(random);
    sentences.push(s[0].toUpperCase() + s.slice(1) + '.');
    length += s.length + 2;
  }
  if (withPhrase) {
    const i = Math.floor(random() * sentences.length);
    sentences[i] = sentences[i].replace(/\.$/, ` after ${kSearchQuery}.`);
  }
  return sentences.join(' ');
}

function tags(random) {
  const n = 1 + Math.floor(random() * 3);
  const out = new Set();
  while (out.size < n) out.add(pick(random, kTags));
  return [...out];
}

// The fields a client sends: title, body, kind, tags, status.
export function recordFields(index, { searchable = true } = {}) {
  const random = makeRandom(index * 7919 + 17);
  const title = sentence(random)
    .split(' ')
    .slice(0, 3 + Math.floor(random() * 3))
    .join(' ');
  return {
    title: title[0].toUpperCase() + title.slice(1),
    body: body(random, searchable && index % kPhraseEvery === kPhraseAt),
    kind: kKinds[index % kKinds.length],
    status: pick(random, kStatuses),
    tags: tags(random),
  };
}

// How many of the first `size` records hold the search phrase.
export function expectedHits(size) {
  let hits = 0;
  for (let i = 0; i < size; ++i) if (i % kPhraseEvery === kPhraseAt) ++hits;
  return hits;
}

const kEpochNs = 1_735_689_600_000_000_000n; // 2025-01-01T00:00:00Z

// The identifier of record `index`, of the form newID gives: the prefix, a
// creation time in nanoseconds in base 36 and eight hexadecimal digits.
export function recordID(index) {
  const ns = kEpochNs + BigInt(index) * 1_000_000_123n;
  const random = makeRandom(index + 1);
  const hex = Math.floor(random() * 0xffffffff)
    .toString(16)
    .padStart(8, '0');
  return `record_${ns.toString(36)}_${hex}`;
}

// A record as submission would have stored it: identifier, defaults, timestamps.
export function storedRecord(index) {
  const fields = recordFields(index);
  const ns = kEpochNs + BigInt(index) * 1_000_000_123n;
  const stamp = new Date(Number(ns / 1_000_000n)).toISOString().replace(/\.\d+Z$/, 'Z');
  return {
    id: recordID(index),
    ...fields,
    scope: `workspace:${kWorkspace}`,
    workspace: kWorkspace,
    created_at: stamp,
    updated_at: stamp,
  };
}

// The peer's entity for the same record: its name is the record's identifier.
export function entityOf(record) {
  return {
    name: record.id,
    entityType: record.kind,
    observations: [record.title, record.body, `tags: ${record.tags.join(', ')}`],
  };
}
