// Relevance of sorrel's search for coding-agent memory: a hand-labelled
// workspace (relevance/memory.txt) and queries with the entries a careful
// engineer would want (relevance/queries.txt). For get_relevant_context with
// match "all" and "any", and for an anchor (a plain word-level BM25 with light
// stemming over the same stored objects, computed here), it prints recall@5
// and MRR@10. Then the latency of an eight-word sentence with match "any" on
// seeded workspaces.
//
//   node relevance.mjs [--sorrel PATH] [--sizes 10000,100000|none] [--calls N] [--json FILE]
//
// Metrics. The tool answers records and artifacts in separate lists, so each
// wanted id is looked for in the list of its own kind. recall@5: the wanted
// ids found among the first 5 of their list, over the wanted ids that could
// be there (at most 5 per list). MRR@10: 1 / the best rank of any wanted id
// within the first 10 of its list (0 when none is there). Both are averaged
// over the queries.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { AnchorBM25 } from './lib/anchor_bm25.mjs';
import { LineServer } from './lib/line_server.mjs';
import { openServer, replyError, resultText } from './lib/measure.mjs';
import { readMemory, readQueries } from './lib/relevance_data.mjs';
import { median, percentile } from './lib/stats.mjs';
import { kWorkspace } from './lib/workload.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kDepth = 10;
const kRecallAt = 5;
// The sentence of the latency measurement: eight words, as an agent states a
// task, several of them frequent in the seeded records.
const kLatencySentence = 'fix the flaky upload test failing on retry';

function parseOptions(argv) {
  const options = {
    sorrel: path.join(here, '..', 'build', 'sorrel'),
    sizes: [10_000, 100_000],
    calls: 30,
    json: path.join(here, '.build', 'relevance.json'),
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--sorrel') options.sorrel = path.resolve(value());
    else if (arg === '--sizes') {
      const text = value();
      options.sizes = text === 'none' ? [] : text.split(',').map(Number);
    } else if (arg === '--calls') options.calls = Number(value());
    else if (arg === '--json') options.json = path.resolve(value());
    else throw new Error(`unknown option ${arg}`);
  }
  if (options.sizes.some((n) => !Number.isInteger(n) || n <= 0) || !(options.calls > 0)) {
    throw new Error('--sizes takes positive whole numbers or none, --calls a positive number');
  }
  return options;
}

function progress(text) {
  process.stderr.write(`relevance: ${text}\n`);
}

function cleanEnv() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('SORREL_')) env[k] = v;
  return env;
}

function sorrelTarget(binary, root, label) {
  return {
    handshake: true,
    spawn: () => new LineServer(label, binary, ['mcp', '-root', root, '-workspace', kWorkspace], cleanEnv()),
  };
}

async function call(server, name, args) {
  const { ms, reply } = await server.request('tools/call', { name, arguments: args });
  const error = replyError(reply);
  if (error) throw new Error(`${name}: ${error}`);
  return { ms, result: JSON.parse(resultText(reply)) };
}

// Stores the labelled workspace through the tools, as an agent would have.
async function storeMemory(server, entries) {
  for (const entry of entries) {
    const object = {
      id: entry.id,
      kind: entry.kind,
      status: entry.status,
      tags: entry.tags,
      title: entry.title,
      body: entry.body,
      created_at: entry.created_at,
    };
    if (entry.artifact) await call(server, 'store_artifact', { artifact: object });
    else await call(server, 'submit_record', { record: object });
  }
}

// Every stored record and artifact, as the store holds them.
async function storedObjects(server) {
  const objects = [];
  for (let offset = 0; ; offset += 200) {
    const { result } = await call(server, 'retrieve_records', { limit: 200, offset });
    objects.push(...result.records);
    if (objects.length >= result.total) break;
  }
  const { result } = await call(server, 'search_artifacts', { limit: 200 });
  objects.push(...result.results.filter((object) => object.id.startsWith('a')));
  return objects;
}

// recall@5 and reciprocal rank@10 of one query, given the ranked ids of the
// records list and of the artifacts list.
function scoreQuery(query, lists) {
  let found = 0;
  let possible = 0;
  let bestRank = Infinity;
  for (const [kind, ranked] of Object.entries(lists)) {
    const wanted = query.wanted.filter((id) => (kind === 'artifacts') === id.startsWith('a'));
    if (wanted.length === 0) continue;
    possible += Math.min(kRecallAt, wanted.length);
    found += ranked.slice(0, kRecallAt).filter((id) => wanted.includes(id)).length;
    const rank = ranked.slice(0, kDepth).findIndex((id) => wanted.includes(id));
    if (rank >= 0) bestRank = Math.min(bestRank, rank + 1);
  }
  return { recall: found / possible, reciprocalRank: Number.isFinite(bestRank) ? 1 / bestRank : 0 };
}

function mean(values) {
  return values.reduce((sum, v) => sum + v, 0) / Math.max(1, values.length);
}

async function measureRelevance(options, tmp) {
  const entries = readMemory(path.join(here, 'relevance', 'memory.txt'));
  const queries = readQueries(path.join(here, 'relevance', 'queries.txt'), entries);
  const { server } = await openServer(sorrelTarget(options.sorrel, path.join(tmp, 'labelled'), 'sorrel'));
  const methods = ['all', 'any', 'anchor'];
  const perQuery = [];
  try {
    await storeMemory(server, entries);
    const objects = await storedObjects(server);
    if (objects.length !== entries.length) {
      throw new Error(`stored ${entries.length} entries but read back ${objects.length}`);
    }
    const anchor = new AnchorBM25(objects);
    const recordIDs = objects.filter((o) => !o.id.startsWith('a')).map((o) => o.id);
    const artifactIDs = objects.filter((o) => o.id.startsWith('a')).map((o) => o.id);
    for (const query of queries) {
      const row = { id: query.id, type: query.type, text: query.text };
      for (const match of ['all', 'any']) {
        const { result } = await call(server, 'get_relevant_context', {
          task: query.text,
          limit: kDepth,
          match,
        });
        const lists = {
          records: result.records.map((o) => o.id),
          artifacts: result.artifacts.map((o) => o.id),
        };
        row[match] = { ...scoreQuery(query, lists), top: lists.records.slice(0, 3) };
      }
      const lists = {
        records: anchor.rank(query.text, recordIDs).slice(0, kDepth),
        artifacts: anchor.rank(query.text, artifactIDs).slice(0, kDepth),
      };
      row.anchor = { ...scoreQuery(query, lists), top: lists.records.slice(0, 3) };
      perQuery.push(row);
    }
  } finally {
    await server.close();
  }
  const summary = (rows) =>
    Object.fromEntries(
      methods.map((m) => [
        m,
        { recall5: mean(rows.map((r) => r[m].recall)), mrr10: mean(rows.map((r) => r[m].reciprocalRank)) },
      ]),
    );
  const types = [...new Set(queries.map((q) => q.type))];
  return {
    entries: entries.length,
    records: entries.filter((e) => !e.artifact).length,
    queries: queries.length,
    overall: summary(perQuery),
    byType: Object.fromEntries(
      types.map((type) => {
        const rows = perQuery.filter((r) => r.type === type);
        return [type, { queries: rows.length, ...summary(rows) }];
      }),
    ),
    perQuery,
  };
}

// The warm median of the sentence with match "any" on seeded workspaces, for
// get_relevant_context and retrieve_records; and the first such call of a
// fresh process, which builds the word indexes.
async function measureLatency(options, tmp) {
  if (options.sizes.length === 0) return {};
  // The seeding code needs better-sqlite3, which run.sh installs.
  const { placeWorkspace, schemaDigest, seededDatabase, workspaceDB } = await import('./lib/seed.mjs');
  const emptyRoot = path.join(tmp, 'empty');
  const { server: empty } = await openServer(sorrelTarget(options.sorrel, emptyRoot, 'sorrel'));
  await empty.close();
  const emptyDB = path.join(tmp, 'empty-schema.db');
  fs.copyFileSync(workspaceDB(emptyRoot), emptyDB);
  const digest = schemaDigest(emptyDB);
  const latency = {};
  for (const size of options.sizes) {
    const { file } = seededDatabase({
      cacheDir: path.join(here, '.build', 'seeds'),
      emptyDB,
      digest,
      size,
      progress: (text) => progress(`${text} (made once, then cached)`),
    });
    const root = path.join(tmp, `seeded-${size}`);
    placeWorkspace(file, root);
    const { server } = await openServer(sorrelTarget(options.sorrel, root, `sorrel at ${size}`));
    try {
      const measured = { sentence: kLatencySentence, peakKiBBefore: server.peakResidentKiB() };
      for (const [tool, args] of [
        ['get_relevant_context', { task: kLatencySentence, match: 'any' }],
        ['retrieve_records', { q: kLatencySentence, match: 'any' }],
      ]) {
        const first = await call(server, tool, args);
        const samples = [];
        for (let i = 0; i < options.calls; ++i) samples.push((await call(server, tool, args)).ms);
        measured[tool] = {
          firstMs: first.ms,
          medianMs: median(samples),
          p95Ms: percentile(samples, 0.95),
          results: (first.result.records || []).length,
        };
      }
      measured.peakKiBAfter = server.peakResidentKiB();
      latency[size] = measured;
      progress(
        `${size} records: get_relevant_context ${measured.get_relevant_context.medianMs.toFixed(2)} ms, ` +
          `retrieve_records ${measured.retrieve_records.medianMs.toFixed(2)} ms (warm medians)`,
      );
    } finally {
      await server.close();
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
  return latency;
}

function f(x, digits = 3) {
  return x.toFixed(digits);
}

function printReport(relevance, latency) {
  const lines = [];
  lines.push('');
  lines.push(
    `Relevance: get_relevant_context over ${relevance.records} records and ` +
      `${relevance.entries - relevance.records} artifacts, ${relevance.queries} labelled queries`,
  );
  lines.push('');
  lines.push('                      recall@5   MRR@10');
  for (const [name, label] of [
    ['all', 'match "all"'],
    ['any', 'match "any"'],
    ['anchor', 'anchor BM25'],
  ]) {
    const m = relevance.overall[name];
    lines.push(`  ${label.padEnd(18)}  ${f(m.recall5).padStart(8)}  ${f(m.mrr10).padStart(7)}`);
  }
  lines.push('');
  lines.push('  by query type (recall@5 / MRR@10):');
  for (const [type, m] of Object.entries(relevance.byType)) {
    const cell = (name) => `${f(m[name].recall5, 2)} / ${f(m[name].mrr10, 2)}`;
    lines.push(
      `    ${type.padEnd(11)} ${String(m.queries).padStart(3)} queries   all ${cell('all')}   ` +
        `any ${cell('any')}   anchor ${cell('anchor')}`,
    );
  }
  const any = relevance.overall.any;
  const anchor = relevance.overall.anchor;
  const ahead = any.recall5 > anchor.recall5 && any.mrr10 > anchor.mrr10;
  lines.push('');
  lines.push(`  target: "any" ahead of the anchor on both: ${ahead ? 'holds' : 'missed'}`);
  if (Object.keys(latency).length > 0) {
    lines.push('');
    lines.push(`Latency of "${kLatencySentence}" with match "any" (warm median, first call apart)`);
    lines.push('');
    lines.push(
      '  records   get_relevant_context   retrieve_records   first call (builds the index)   peak memory before / after',
    );
    for (const [size, m] of Object.entries(latency)) {
      const g = m.get_relevant_context;
      const r = m.retrieve_records;
      const mib = (kib) => (Number.isFinite(kib) ? `${(kib / 1024).toFixed(0)} MiB` : '-');
      lines.push(
        `  ${String(size).padStart(7)}   ${`${f(g.medianMs, 2)} ms`.padStart(20)}   ` +
          `${`${f(r.medianMs, 2)} ms`.padStart(16)}   ${`${f(g.firstMs, 0)} ms`.padStart(29)}   ` +
          `${mib(m.peakKiBBefore)} / ${mib(m.peakKiBAfter)}`,
      );
    }
    const largest = latency[100_000];
    if (largest) {
      const holds = largest.get_relevant_context.medianMs <= 20 && largest.retrieve_records.medianMs <= 20;
      lines.push('');
      lines.push(`  target: at most 20 ms at 100,000 records: ${holds ? 'holds' : 'missed'}`);
    }
  }
  lines.push('');
  process.stdout.write(lines.join('\n') + '\n');
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  if (!fs.existsSync(options.sorrel)) {
    throw new Error(`no sorrel binary at ${options.sorrel}; build it first (./dev.sh bench)`);
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sorrel-relevance-'));
  try {
    progress('storing the labelled workspace and asking its queries');
    const relevance = await measureRelevance(options, tmp);
    const latency = await measureLatency(options, tmp);
    printReport(relevance, latency);
    fs.mkdirSync(path.dirname(options.json), { recursive: true });
    fs.writeFileSync(options.json, JSON.stringify({ relevance, latency }, null, 2) + '\n');
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

main().catch((err) => {
  process.stderr.write(`relevance: ${err.message}\n`);
  process.exit(1);
});
