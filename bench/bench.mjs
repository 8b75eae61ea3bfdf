// Benchmark of `sorrel mcp` against @modelcontextprotocol/server-memory and
// two floors (a pipe echo round trip, one durable SQLite commit). Both servers
// are driven over their pipes with raw JSON-RPC lines, one call in flight.
//
//   node bench.mjs [--sorrel PATH] [--sizes 100,1000,10000] [--load import|tools]
//                  [--budget SECONDS] [--starts N] [--quick] [--json FILE]
//
// run.sh installs the peer, builds the floor programs and calls this.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { LineServer } from './lib/line_server.mjs';
import { summarize, median, percentile } from './lib/stats.mjs';
import { checkTargets } from './lib/targets.mjs';
import {
  entityOf,
  expectedHits,
  kSearchQuery,
  kWorkspace,
  makeRandom,
  recordFields,
  storedRecord,
} from './lib/workload.mjs';
import { printReport } from './lib/report.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kPeerPackage = '@modelcontextprotocol/server-memory';

function parseOptions(argv) {
  const options = {
    sorrel: path.join(here, '..', 'build', 'sorrel'),
    sizes: [100, 1000, 10000],
    load: 'import',
    budgetMs: 2500,
    starts: 5,
    json: path.join(here, '.build', 'last-run.json'),
  };
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--sorrel') options.sorrel = path.resolve(value());
    else if (arg === '--sizes') options.sizes = value().split(',').map(Number);
    else if (arg === '--load') options.load = value();
    else if (arg === '--budget') options.budgetMs = Number(value()) * 1000;
    else if (arg === '--starts') options.starts = Number(value());
    else if (arg === '--json') options.json = path.resolve(value());
    else if (arg === '--quick') {
      options.sizes = [100, 1000];
      options.budgetMs = 800;
      options.starts = 3;
    } else throw new Error(`unknown option ${arg}`);
  }
  if (!['import', 'tools'].includes(options.load)) throw new Error('--load is import or tools');
  if (options.sizes.some((n) => !Number.isInteger(n) || n <= 0)) {
    throw new Error('--sizes takes positive whole numbers');
  }
  return options;
}

function progress(text) {
  process.stderr.write(`bench: ${text}\n`);
}

// The environment for the servers: no SORREL_* variable of the caller's.
function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('SORREL_')) env[k] = v;
  return { ...env, ...extra };
}

const kInitialize = {
  protocolVersion: '2024-11-05',
  capabilities: {},
  clientInfo: { name: 'sorrel-bench', version: '1' },
};

// The error text of a reply, or null when it succeeded.
function replyError(reply) {
  if (reply.error) return reply.error.message || JSON.stringify(reply.error);
  if (reply.result && reply.result.isError) {
    return reply.result.content?.[0]?.text || 'tool error';
  }
  return null;
}

function resultText(reply) {
  return reply.result?.content?.[0]?.text ?? '';
}

// A running server with its handshake done.
async function openServer(target) {
  const server = target.spawn();
  const first = await server.request('initialize', kInitialize);
  const error = replyError(first.reply);
  if (error) throw new Error(`${target.label}: initialize: ${error}`);
  server.notify('notifications/initialized');
  return { server, firstReplyMs: first.sinceStartMs };
}

// Time from starting the process to the reply to its first request, over
// several starts; each process is closed before the next starts.
async function measureStarts(target, runs) {
  const samples = [];
  for (let i = 0; i < runs; ++i) {
    const { server, firstReplyMs } = await openServer(target);
    samples.push(firstReplyMs);
    await server.close();
  }
  return { samples, median: median(samples), p95: percentile(samples, 0.95) };
}

// Calls `call(k)` repeatedly: a few warm-up calls, then timed calls until the
// budget is spent (at least minCount, at most maxCount). The first reply is
// checked by `check`, which gives extra facts (hits) or throws.
async function measureOp(server, call, { budgetMs, maxCount, minCount = 20, warmUp = 5, check }) {
  let extra = {};
  let k = 0;
  for (let i = 0; i < warmUp; ++i, ++k) {
    const { method, params } = call(k);
    const { reply } = await server.request(method, params);
    const error = replyError(reply);
    if (error) return { error };
    if (i === 0 && check) extra = check(reply) || {};
  }
  const samples = [];
  const began = process.hrtime.bigint();
  for (;;) {
    const elapsedMs = Number(process.hrtime.bigint() - began) / 1e6;
    if (samples.length >= maxCount) break;
    if (samples.length >= minCount && elapsedMs >= budgetMs) break;
    const { method, params } = call(k++);
    const { ms, reply } = await server.request(method, params);
    const error = replyError(reply);
    if (error) return { error };
    samples.push(ms);
  }
  const wallMs = Number(process.hrtime.bigint() - began) / 1e6;
  return { ...summarize(samples, wallMs), ...extra };
}

function toolCall(name, args) {
  return { method: 'tools/call', params: { name, arguments: args } };
}

// The four operations on each server, in the order they run: reads first, so
// that the writes, which grow the workspace, come last; ping after the reads,
// when a JIT-compiled server has warmed up as well.
function sorrelOps(ids, size) {
  const random = makeRandom(size + 99);
  return {
    lookup: {
      tool: 'get_record',
      call: () => toolCall('get_record', { id: ids[Math.floor(random() * ids.length)] }),
      check: (reply) => {
        const record = JSON.parse(resultText(reply));
        if (!record.id) throw new Error('get_record gave no record');
      },
    },
    search: {
      tool: 'retrieve_records',
      call: () => toolCall('retrieve_records', { query: kSearchQuery }),
      check: (reply) => ({ hits: JSON.parse(resultText(reply)).count }),
    },
    ping: { call: () => ({ method: 'ping' }) },
    write: {
      tool: 'submit_record',
      call: (k) => toolCall('submit_record', recordFields(5_000_000 + k, { searchable: false })),
      check: (reply) => {
        if (!JSON.parse(resultText(reply)).id) throw new Error('submit_record gave no record');
      },
    },
  };
}

function peerOps(ids, size) {
  const random = makeRandom(size + 99);
  return {
    lookup: {
      tool: 'open_nodes',
      call: () => toolCall('open_nodes', { names: [ids[Math.floor(random() * ids.length)]] }),
      check: (reply) => {
        if (JSON.parse(resultText(reply)).entities.length !== 1) {
          throw new Error('open_nodes did not find the entity');
        }
      },
    },
    search: {
      tool: 'search_nodes',
      call: () => toolCall('search_nodes', { query: kSearchQuery }),
      check: (reply) => ({ hits: JSON.parse(resultText(reply)).entities.length }),
    },
    ping: { call: () => ({ method: 'ping' }) },
    write: {
      tool: 'create_entities',
      call: (k) => {
        const record = { id: `written-${k}`, ...recordFields(5_000_000 + k, { searchable: false }) };
        return toolCall('create_entities', { entities: [entityOf(record)] });
      },
    },
  };
}

const kOpLimits = { ping: 2000, lookup: 1000, search: 1000, write: 200 };

async function runOps(target, ops, options) {
  const { server } = await openServer(target);
  const results = {};
  let peakKiB = null;
  try {
    for (const [name, op] of Object.entries(ops)) {
      results[name] = await measureOp(server, op.call, {
        budgetMs: options.budgetMs,
        maxCount: kOpLimits[name],
        warmUp: name === 'write' ? 3 : 5,
        check: op.check,
      });
      results[name].tool = op.tool || name;
      const r = results[name];
      progress(
        `  ${target.label} ${name}: ` +
          (r.error ? `error: ${r.error}` : `median ${r.median.toFixed(3)} ms over ${r.count}`),
      );
    }
    // Read before standard input closes: the process is still there.
    peakKiB = server.peakResidentKiB();
  } finally {
    await server.close();
  }
  return { ops: results, peakKiB };
}

// sorrel's workspace of `size` records: a state.json that the first start
// imports, or records submitted through the tool. Gives the record ids.
async function prepareSorrel(target, root, size, load) {
  const dir = path.join(root, 'workspaces', kWorkspace);
  fs.mkdirSync(dir, { recursive: true });
  if (size === 0) return { ids: [] };
  if (load === 'import') {
    const records = [];
    for (let i = 0; i < size; ++i) records.push(storedRecord(i));
    const state = { version: 'bench', workspace: kWorkspace, records };
    fs.writeFileSync(path.join(dir, 'state.json'), JSON.stringify(state));
    // The first start imports the file; it is timed apart from ordinary starts.
    const { server, firstReplyMs } = await openServer(target);
    await server.close();
    return { ids: records.map((r) => r.id), importMs: firstReplyMs };
  }
  const { server } = await openServer(target);
  const ids = [];
  const began = Date.now();
  try {
    for (let i = 0; i < size; ++i) {
      const { reply } = await server.request(
        'tools/call',
        toolCall('submit_record', recordFields(i)).params,
      );
      const error = replyError(reply);
      if (error) throw new Error(`loading through submit_record: ${error}`);
      ids.push(JSON.parse(resultText(reply)).id);
    }
  } finally {
    await server.close();
  }
  return { ids, loadMs: Date.now() - began };
}

// The peer's storage file with the same records as entities, in its own
// format (one JSON object a line), as create_entities would have left it.
function preparePeer(file, size) {
  const ids = [];
  const lines = [];
  for (let i = 0; i < size; ++i) {
    const record = storedRecord(i);
    ids.push(record.id);
    lines.push(JSON.stringify({ type: 'entity', ...entityOf(record) }));
  }
  if (size > 0) fs.writeFileSync(file, lines.join('\n'));
  return { ids };
}

async function measureFloors(options, tmp) {
  const echo = {
    label: 'pipe echo',
    spawn: () => new LineServer('pipe echo', path.join(here, '.build', 'pipe_echo'), [], cleanEnv()),
  };
  const server = echo.spawn();
  let pipe;
  try {
    pipe = await measureOp(server, () => ({ method: 'ping' }), {
      budgetMs: options.budgetMs,
      maxCount: 5000,
      warmUp: 50,
    });
  } finally {
    await server.close();
  }
  const dir = fs.mkdtempSync(path.join(tmp, 'commit-'));
  const out = execFileSync(path.join(here, '.build', 'sqlite_commit'), [dir, '300'], {
    encoding: 'utf8',
  });
  const parsed = JSON.parse(out);
  const samples = parsed.samples_ms;
  const commit = summarize(samples, samples.reduce((a, b) => a + b, 0));
  return { pipe, commit, sqlite: parsed.sqlite };
}

function machine() {
  const cpus = os.cpus();
  let peerVersion = '?';
  try {
    const manifest = path.join(here, 'node_modules', kPeerPackage, 'package.json');
    peerVersion = JSON.parse(fs.readFileSync(manifest, 'utf8')).version;
  } catch {}
  return {
    cpu: cpus[0]?.model ?? '?',
    cores: cpus.length,
    memoryGiB: (os.totalmem() / 2 ** 30).toFixed(0),
    load: os.loadavg().map((x) => x.toFixed(2)).join(' '),
    node: process.version,
    peerVersion,
  };
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  if (!fs.existsSync(options.sorrel)) {
    throw new Error(`no sorrel binary at ${options.sorrel}; build it first (./dev.sh bench)`);
  }
  const peerScript = path.join(here, 'node_modules', kPeerPackage, 'dist', 'index.js');
  if (!fs.existsSync(peerScript)) throw new Error(`${kPeerPackage} is not installed: run ./run.sh`);

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sorrel-bench-'));
  const began = Date.now();
  const results = {
    options: { ...options, json: undefined },
    machine: machine(),
    sizes: [0, ...options.sizes],
    sorrel: {},
    peer: {},
  };
  try {
    progress('floors');
    results.floors = await measureFloors(options, tmp);

    for (const size of results.sizes) {
      progress(`size ${size}`);
      const root = path.join(tmp, `sorrel-${size}`);
      const sorrel = {
        label: 'sorrel',
        spawn: () =>
          new LineServer(
            'sorrel',
            options.sorrel,
            ['mcp', '-root', root, '-workspace', kWorkspace],
            cleanEnv(),
          ),
      };
      const prepared = await prepareSorrel(sorrel, root, size, options.load);
      const s = { importMs: prepared.importMs, loadMs: prepared.loadMs };
      s.start = await measureStarts(sorrel, options.starts);
      if (size > 0) Object.assign(s, await runOps(sorrel, sorrelOps(prepared.ids, size), options));
      results.sorrel[size] = s;

      const peerDir = fs.mkdtempSync(path.join(tmp, `peer-${size}-`));
      const peerFile = path.join(peerDir, 'memory.jsonl');
      const peer = {
        label: 'peer',
        spawn: () =>
          new LineServer('peer', process.execPath, [peerScript], cleanEnv({ MEMORY_FILE_PATH: peerFile })),
      };
      const peerPrepared = preparePeer(peerFile, size);
      const p = {};
      p.start = await measureStarts(peer, options.starts);
      if (size > 0) Object.assign(p, await runOps(peer, peerOps(peerPrepared.ids, size), options));
      results.peer[size] = p;
      results.expectedHits = { ...results.expectedHits, [size]: expectedHits(size) };
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  results.seconds = (Date.now() - began) / 1000;
  results.targets = checkTargets(results);
  printReport(results);
  if (options.json) {
    fs.mkdirSync(path.dirname(options.json), { recursive: true });
    fs.writeFileSync(options.json, JSON.stringify(results, null, 2) + '\n');
  }
}

main().catch((err) => {
  process.stderr.write(`bench: ${err.message}\n`);
  process.exit(1);
});
