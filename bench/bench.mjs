// Benchmark of `sorrel mcp` on seeded workspaces of 10,000 to 1,000,000
// records: start, memory, the four operations against two floors (a pipe echo
// round trip, one durable SQLite commit) and against a peer MCP memory server
// (@modelcontextprotocol/server-memory), and two processes sharing one
// workspace. Every server is driven over its pipes with raw JSON-RPC lines,
// one call in flight.
//
//   node bench.mjs [--sorrel PATH] [--sizes 10000,100000,1000000]
//                  [--share-sizes 10000,100000|none] [--tool-sizes 10000,100000|none]
//                  [--budget SECONDS]
//                  [--min-rounds N] [--starts N] [--quick] [--json FILE]
//
// run.sh installs the peer and better-sqlite3, builds the floor programs and
// calls this.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { LineServer } from './lib/line_server.mjs';
import { leanLoads, measureRounds, measureStarts, openServer } from './lib/measure.mjs';
import {
  commitFloorOperation,
  peerOperations,
  pipeFloorOperation,
  sorrelOperations,
} from './lib/operations.mjs';
import { printReport } from './lib/report.mjs';
import {
  canonicalJSON,
  compareWithImport,
  placeWorkspace,
  schemaDigest,
  seededDatabase,
  workspaceDB,
  writeStateFile,
} from './lib/seed.mjs';
import { measureSharing } from './lib/sharing.mjs';
import { checkTargets } from './lib/targets.mjs';
import { measureTools } from './lib/tools.mjs';
import { entityOf, expectedHits, kMissQuery, kWorkspace, storedRecord } from './lib/workload.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kPeerPackage = '@modelcontextprotocol/server-memory';

// The operations run in phases, reads first, so that the writes, which grow
// the workspace, come last. Lookups and pings share their rounds, so the
// lookup-to-ping ratio is measured under the same conditions. Writes are held
// to fewer rounds, as each adds a record.
const kPhases = [
  { ops: ['lookup', 'ping'], floor: 'pipe', maxRounds: 100, block: 20, warmUp: 2 },
  { ops: ['search', 'miss', 'missAll'], maxRounds: 200, block: 5, warmUp: 1 },
  { ops: ['write'], floor: 'commit', maxRounds: 200, block: 1, warmUp: 3 },
];
const kFloorOps = { pipe: pipeFloorOperation, commit: commitFloorOperation };

// Records whose rows are compared, seeded against imported, at every run.
const kCheckedRecords = 400;

// The first call of a fresh process: the search that looks at every record.
const kFirstSearch = {
  method: 'tools/call',
  params: { name: 'retrieve_records', arguments: { query: kMissQuery } },
};

function parseOptions(argv) {
  const options = {
    sorrel: path.join(here, '..', 'build', 'sorrel'),
    sizes: [10_000, 100_000, 1_000_000],
    shareSizes: null,
    toolSizes: null,
    budgetMs: 4000,
    minRounds: 20,
    starts: 5,
    json: path.join(here, '.build', 'last-run.json'),
  };
  const sizeList = (text) => (text === 'none' ? [] : text.split(',').map(Number));
  for (let i = 0; i < argv.length; ++i) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--sorrel') options.sorrel = path.resolve(value());
    else if (arg === '--sizes') options.sizes = sizeList(value());
    else if (arg === '--share-sizes') options.shareSizes = sizeList(value());
    else if (arg === '--tool-sizes') options.toolSizes = sizeList(value());
    else if (arg === '--budget') options.budgetMs = Number(value()) * 1000;
    else if (arg === '--min-rounds') options.minRounds = Number(value());
    else if (arg === '--starts') options.starts = Number(value());
    else if (arg === '--json') options.json = path.resolve(value());
    else if (arg === '--quick') {
      options.sizes = [10_000, 100_000];
      options.shareSizes = options.shareSizes ?? [10_000];
      options.budgetMs = 1000;
      options.minRounds = 10;
      options.starts = 3;
    } else throw new Error(`unknown option ${arg}`);
  }
  // Sharing is measured at the sizes up to 100,000 unless told otherwise.
  options.shareSizes = options.shareSizes ?? options.sizes.filter((n) => n <= 100_000);
  // So is every tool.
  options.toolSizes = options.toolSizes ?? options.sizes.filter((n) => n <= 100_000);
  for (const list of [options.sizes, options.shareSizes, options.toolSizes]) {
    if (list.some((n) => !Number.isInteger(n) || n <= 0)) {
      throw new Error('--sizes, --share-sizes and --tool-sizes take positive whole numbers, or none');
    }
    list.sort((a, b) => a - b);
  }
  if (
    options.sizes.length === 0 &&
    options.shareSizes.length === 0 &&
    options.toolSizes.length === 0
  ) {
    throw new Error('nothing to measure: --sizes, --share-sizes and --tool-sizes are all none');
  }
  if (!(options.budgetMs > 0) || !(options.starts > 0) || !(options.minRounds > 0)) {
    throw new Error('--budget, --min-rounds and --starts take positive numbers');
  }
  // The peer is compared at 10,000 records, or at the smallest size run.
  options.peerSize = options.sizes.includes(10_000) ? 10_000 : options.sizes[0];
  return options;
}

function progress(text) {
  process.stderr.write(`bench: ${text}\n`);
}

// The environment for the servers: none of the caller's SORREL_* variables.
function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('SORREL_')) env[k] = v;
  return { ...env, ...extra };
}

function sorrelTarget(binary, root, label) {
  return {
    handshake: true,
    spawn: () =>
      new LineServer(label, binary, ['mcp', '-root', root, '-workspace', kWorkspace], cleanEnv()),
  };
}

function peerTarget(script, file, size) {
  return {
    size,
    handshake: true,
    spawn: () =>
      new LineServer(
        `peer at ${size}`,
        process.execPath,
        [script],
        cleanEnv({ MEMORY_FILE_PATH: file }),
      ),
  };
}

function floorTarget(label, program, args) {
  return { handshake: false, spawn: () => new LineServer(label, program, args, cleanEnv()) };
}

// Starts a server once and closes it: the first start on a workspace, which
// may do one-time work (creating the schema, importing a state.json, bringing
// an older database up to date). Gives the time to its first reply.
async function startOnce(target) {
  const { server, firstReplyMs } = await openServer(target);
  await server.close();
  return firstReplyMs;
}

// The peer's storage file with the same records as entities, in its own
// format (one JSON object a line), as create_entities would have left it.
function preparePeer(file, size) {
  const lines = [];
  for (let i = 0; i < size; ++i) {
    lines.push(JSON.stringify({ type: 'entity', ...entityOf(storedRecord(i)) }));
  }
  if (size > 0) fs.writeFileSync(file, lines.join('\n'));
}

// Opens one server per size (and the floors, for sorrel), runs the four
// operations with the servers taking turns, and reads each server's peak
// resident memory before closing it.
async function runOperations(label, targets, operations, floors, options) {
  const servers = [];
  const floorServers = {};
  const results = targets.map(() => ({ ops: {}, peakKiB: null }));
  const floorResults = {};
  try {
    for (const target of targets) servers.push((await openServer(target)).server);
    for (const [name, target] of Object.entries(floors)) {
      floorServers[name] = (await openServer(target)).server;
    }
    for (const phase of kPhases) {
      // Every server takes part once per operation of the phase, and the floor
      // that belongs to the phase once more.
      const participants = [];
      for (const op of phase.ops) {
        servers.forEach((server, i) => {
          if (operations[i][op]) participants.push({ server, op, i, ...operations[i][op] });
        });
      }
      const floorServer = floorServers[phase.floor];
      if (floorServer)
        participants.push({ server: floorServer, floor: phase.floor, ...kFloorOps[phase.floor] });
      const measured = await measureRounds(participants, {
        budgetMs: options.budgetMs,
        minCount: options.minRounds,
        maxCount: Math.max(phase.maxRounds, options.minRounds),
        warmUp: phase.warmUp,
        block: phase.block,
      });
      participants.forEach((p, j) => {
        if (p.floor) floorResults[p.floor] = measured[j];
        else results[p.i].ops[p.op] = { tool: p.tool, ...measured[j] };
      });
      progress(
        `${label} ${phase.ops.join(' and ')}: ` +
          participants
            .map((p, j) => {
              const m = measured[j];
              const what = p.floor ? `${p.floor} floor` : `${p.op} at ${targets[p.i].size}`;
              return `${what} ${m.error ? `error: ${m.error}` : `${m.median.toFixed(3)} ms`}`;
            })
            .join(', '),
      );
    }
    // Read while the processes are still there, before standard input closes.
    for (let i = 0; i < servers.length; ++i) results[i].peakKiB = servers[i].peakResidentKiB();
  } finally {
    for (const server of [...servers, ...Object.values(floorServers)]) await server.close();
  }
  return { results, floorResults };
}

function machine(sqliteVersion) {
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
    load: os
      .loadavg()
      .map((x) => x.toFixed(2))
      .join(' '),
    node: process.version,
    sqlite: sqliteVersion,
    peerVersion,
  };
}

// The mean length of the stored JSON text of the first records.
function meanRecordBytes(count) {
  let total = 0;
  for (let i = 0; i < count; ++i) total += Buffer.byteLength(canonicalJSON(storedRecord(i)));
  return total / count;
}

// The empty workspace, the check of seeded rows against sorrel's own, and the
// seeded databases of every size the run needs (made once, then cached).
async function prepareSeeds(options, tmp, results) {
  const emptyRoot = path.join(tmp, 'sorrel-0');
  await startOnce(sorrelTarget(options.sorrel, emptyRoot, 'sorrel on an empty workspace'));
  const emptyDB = path.join(tmp, 'empty-schema.db');
  fs.copyFileSync(workspaceDB(emptyRoot), emptyDB);
  const digest = schemaDigest(emptyDB);

  progress(`checking seeded rows against an import of ${kCheckedRecords} records`);
  const importRoot = path.join(tmp, 'import-check');
  writeStateFile(importRoot, kCheckedRecords);
  await startOnce(sorrelTarget(options.sorrel, importRoot, 'sorrel importing state.json'));
  results.seed = {
    recordBytes: meanRecordBytes(10_000),
    schema: digest,
    check: compareWithImport({
      emptyDB,
      importedDB: workspaceDB(importRoot),
      scratchFile: path.join(tmp, 'seed-check.db'),
      size: kCheckedRecords,
    }),
    made: {},
  };
  if (!results.seed.check.identical) {
    progress(`WARNING: seeded rows differ from sorrel's own: ${results.seed.check.difference}`);
  }

  const cacheDir = path.join(here, '.build', 'seeds');
  fs.mkdirSync(cacheDir, { recursive: true });
  const seeds = {};
  for (const size of [
    ...new Set([...options.sizes, ...options.shareSizes, ...options.toolSizes]),
  ]) {
    const { file, seedSeconds } = seededDatabase({
      cacheDir,
      emptyDB,
      digest,
      size,
      progress: (text) => progress(`${text} (made once, then cached)`),
    });
    if (seedSeconds !== null) {
      progress(`seeded ${size} records in ${seedSeconds.toFixed(1)} s: ${path.basename(file)}`);
      results.seed.made[size] = seedSeconds;
    }
    seeds[size] = file;
  }
  return { emptyRoot, seeds };
}

async function main() {
  const options = parseOptions(process.argv.slice(2));
  if (!fs.existsSync(options.sorrel)) {
    throw new Error(`no sorrel binary at ${options.sorrel}; build it first (./dev.sh bench)`);
  }
  const peerScript = path.join(here, 'node_modules', kPeerPackage, 'dist', 'index.js');
  if (!fs.existsSync(peerScript)) throw new Error(`${kPeerPackage} is not installed: run ./run.sh`);
  const echoProgram = path.join(here, '.build', 'pipe_echo');
  const commitProgram = path.join(here, '.build', 'sqlite_commit');
  const leanProgram = path.join(here, '.build', 'lean_load');
  for (const program of [echoProgram, commitProgram, leanProgram]) {
    if (!fs.existsSync(program)) throw new Error(`${program} is not built: run ./run.sh`);
  }

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sorrel-bench-'));
  const began = Date.now();
  const sizes = [0, ...options.sizes];
  const results = {
    options: { ...options, json: undefined },
    sizes,
    sorrel: {},
    peer: {},
    sharing: {},
    tools: null,
  };
  try {
    const version = JSON.parse(execFileSync(commitProgram, [tmp, '0'], { encoding: 'utf8' }));
    results.machine = machine(version.sqlite);
    const { emptyRoot, seeds } = await prepareSeeds(options, tmp, results);

    // One workspace per size for the starts and the operations.
    const sorrelTargets = [];
    for (const size of sizes) {
      const root = size === 0 ? emptyRoot : path.join(tmp, `sorrel-${size}`);
      const target = { size, ...sorrelTarget(options.sorrel, root, `sorrel at ${size}`) };
      results.sorrel[size] = {};
      if (size > 0) {
        placeWorkspace(seeds[size], root);
        progress(`first start on the copied workspace of ${size} records`);
        results.sorrel[size].firstStartMs = await startOnce(target);
      }
      sorrelTargets.push(target);
    }
    const peerSizes = options.sizes.length > 0 ? [0, options.peerSize] : [];
    const peerTargets = peerSizes.map((size) => {
      const file = path.join(fs.mkdtempSync(path.join(tmp, `peer-${size}-`)), 'memory.jsonl');
      preparePeer(file, size);
      results.peer[size] = {};
      return peerTarget(peerScript, file, size);
    });
    results.expectedHits = Object.fromEntries(sizes.map((n) => [n, expectedHits(n)]));

    if (options.sizes.length > 0) {
      progress('start to first reply, and the first search after it');
      // The lean-load floor on the same database files, in the same rounds.
      const withRows = sizes.filter((size) => size > 0);
      const floor = leanLoads(
        leanProgram,
        withRows.map((size) => workspaceDB(path.join(tmp, `sorrel-${size}`))),
        kWorkspace,
      );
      const sorrelStarts = await measureStarts(sorrelTargets, options.starts, kFirstSearch, () =>
        floor.round(),
      );
      sizes.forEach((size, i) => (results.sorrel[size].start = sorrelStarts[i]));
      floor.results().forEach((f, i) => (results.sorrel[withRows[i]].leanLoad = f));
      const peerStarts = await measureStarts(peerTargets, options.starts);
      peerSizes.forEach((size, i) => (results.peer[size].start = peerStarts[i]));

      // Operations run on the non-empty workspaces only.
      const floorDir = fs.mkdtempSync(path.join(tmp, 'floor-'));
      const withRecords = sorrelTargets.filter((t) => t.size > 0);
      const sorrelRun = await runOperations(
        'sorrel',
        withRecords,
        withRecords.map((t) => sorrelOperations(t.size, t.size)),
        {
          pipe: floorTarget('pipe echo', echoProgram, []),
          commit: floorTarget('durable commit', commitProgram, [floorDir]),
        },
        options,
      );
      withRecords.forEach((t, j) => Object.assign(results.sorrel[t.size], sorrelRun.results[j]));
      results.floors = sorrelRun.floorResults;

      const peerRun = await runOperations(
        'peer',
        [peerTargets[1]],
        [peerOperations(options.peerSize, options.peerSize)],
        {},
        options,
      );
      Object.assign(results.peer[options.peerSize], peerRun.results[0]);
    }

    if (options.toolSizes.length > 0) {
      progress(`every tool at ${options.toolSizes.join(' and ')} records`);
      const toolRoot = (size) => path.join(tmp, `tools-${size}`);
      for (const size of options.toolSizes) {
        placeWorkspace(seeds[size], toolRoot(size));
        await startOnce(sorrelTarget(options.sorrel, toolRoot(size), `sorrel at ${size}`));
      }
      results.tools = await measureTools({
        target: (size) => sorrelTarget(options.sorrel, toolRoot(size), `sorrel tools at ${size}`),
        sizes: options.toolSizes,
        options,
        progress,
      });
      for (const size of options.toolSizes) {
        fs.rmSync(toolRoot(size), { recursive: true, force: true });
      }
    }

    for (const size of options.shareSizes) {
      progress(`two processes sharing a workspace of ${size} records`);
      const sharedRoot = path.join(tmp, `shared-${size}`);
      const loneRoot = path.join(tmp, `lone-${size}`);
      const target = (root, label) => sorrelTarget(options.sorrel, root, label);
      for (const root of [sharedRoot, loneRoot]) {
        placeWorkspace(seeds[size], root);
        await startOnce(target(root, `sorrel at ${size}`));
      }
      try {
        results.sharing[size] = await measureSharing({
          target,
          sharedRoot,
          loneRoot,
          size,
          options,
        });
      } catch (err) {
        results.sharing[size] = { error: err.message };
      }
      const r = results.sharing[size];
      progress(
        r.error
          ? `sharing at ${size}: error: ${r.error}`
          : `sharing at ${size}: single write ${r.single.median.toFixed(3)} ms, ` +
              `turn ${r.turn.median.toFixed(3)} ms`,
      );
      fs.rmSync(sharedRoot, { recursive: true, force: true });
      fs.rmSync(loneRoot, { recursive: true, force: true });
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
