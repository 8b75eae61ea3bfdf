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
import {
  measureRounds,
  measureStarts,
  openServer,
  replyError,
  resultText,
} from './lib/measure.mjs';
import {
  commitFloorOperation,
  peerOperations,
  pipeFloorOperation,
  sorrelOperations,
} from './lib/operations.mjs';
import { printReport } from './lib/report.mjs';
import { checkTargets } from './lib/targets.mjs';
import { entityOf, expectedHits, kWorkspace, recordFields, storedRecord } from './lib/workload.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const kPeerPackage = '@modelcontextprotocol/server-memory';

// The operations run in phases, reads first, so that the writes, which grow
// the workspace, come last. Lookups and pings share their rounds, so the
// lookup-to-ping ratio is measured under the same conditions. Writes are held
// to fewer rounds, as each adds a record.
const kPhases = [
  { ops: ['lookup', 'ping'], floor: 'pipe', maxRounds: 100, block: 20, warmUp: 2 },
  { ops: ['search'], maxRounds: 200, block: 5, warmUp: 1 },
  { ops: ['write'], floor: 'commit', maxRounds: 200, block: 1, warmUp: 3 },
];
const kFloorOps = { pipe: pipeFloorOperation, commit: commitFloorOperation };

function parseOptions(argv) {
  const options = {
    sorrel: path.join(here, '..', 'build', 'sorrel'),
    sizes: [100, 1000, 10000],
    load: 'import',
    budgetMs: 4000,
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
      options.budgetMs = 1000;
      options.starts = 3;
    } else throw new Error(`unknown option ${arg}`);
  }
  if (!['import', 'tools'].includes(options.load)) throw new Error('--load is import or tools');
  if (options.sizes.some((n) => !Number.isInteger(n) || n <= 0)) {
    throw new Error('--sizes takes positive whole numbers');
  }
  if (!(options.budgetMs > 0) || !(options.starts > 0)) {
    throw new Error('--budget and --starts take positive numbers');
  }
  options.sizes.sort((a, b) => a - b);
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

function sorrelTarget(binary, root, size) {
  return {
    size,
    handshake: true,
    spawn: () =>
      new LineServer(
        `sorrel at ${size}`,
        binary,
        ['mcp', '-root', root, '-workspace', kWorkspace],
        cleanEnv(),
      ),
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
      const args = { name: 'submit_record', arguments: recordFields(i) };
      const { reply } = await server.request('tools/call', args);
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
        servers.forEach((server, i) => participants.push({ server, op, i, ...operations[i][op] }));
      }
      const floorServer = floorServers[phase.floor];
      if (floorServer)
        participants.push({ server: floorServer, floor: phase.floor, ...kFloorOps[phase.floor] });
      const measured = await measureRounds(participants, {
        budgetMs: options.budgetMs,
        maxCount: phase.maxRounds,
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

async function main() {
  const options = parseOptions(process.argv.slice(2));
  if (!fs.existsSync(options.sorrel)) {
    throw new Error(`no sorrel binary at ${options.sorrel}; build it first (./dev.sh bench)`);
  }
  const peerScript = path.join(here, 'node_modules', kPeerPackage, 'dist', 'index.js');
  if (!fs.existsSync(peerScript)) throw new Error(`${kPeerPackage} is not installed: run ./run.sh`);
  const echoProgram = path.join(here, '.build', 'pipe_echo');
  const commitProgram = path.join(here, '.build', 'sqlite_commit');
  for (const program of [echoProgram, commitProgram]) {
    if (!fs.existsSync(program)) throw new Error(`${program} is not built: run ./run.sh`);
  }

  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'sorrel-bench-'));
  const began = Date.now();
  const sizes = [0, ...options.sizes];
  const results = { options: { ...options, json: undefined }, sizes, sorrel: {}, peer: {} };
  try {
    const version = JSON.parse(execFileSync(commitProgram, [tmp, '0'], { encoding: 'utf8' }));
    results.machine = machine(version.sqlite);

    const sorrelTargets = [];
    const peerTargets = [];
    const sorrelIDs = [];
    const peerIDs = [];
    for (const size of sizes) {
      progress(`preparing workspaces of ${size} records`);
      const root = path.join(tmp, `sorrel-${size}`);
      const target = sorrelTarget(options.sorrel, root, size);
      const prepared = await prepareSorrel(target, root, size, options.load);
      results.sorrel[size] = { importMs: prepared.importMs, loadMs: prepared.loadMs };
      sorrelTargets.push(target);
      sorrelIDs.push(prepared.ids);

      const peerDir = fs.mkdtempSync(path.join(tmp, `peer-${size}-`));
      const peerFile = path.join(peerDir, 'memory.jsonl');
      peerIDs.push(preparePeer(peerFile, size).ids);
      peerTargets.push(peerTarget(peerScript, peerFile, size));
      results.peer[size] = {};
    }
    results.expectedHits = Object.fromEntries(sizes.map((n) => [n, expectedHits(n)]));

    progress('start to first reply');
    const sorrelStarts = await measureStarts(sorrelTargets, options.starts);
    const peerStarts = await measureStarts(peerTargets, options.starts);
    sizes.forEach((size, i) => {
      results.sorrel[size].start = sorrelStarts[i];
      results.peer[size].start = peerStarts[i];
    });

    // Operations run on the non-empty workspaces only.
    const withRecords = sizes.map((size, i) => ({ size, i })).filter(({ size }) => size > 0);
    const floorDir = fs.mkdtempSync(path.join(tmp, 'floor-'));
    const sorrelRun = await runOperations(
      'sorrel',
      withRecords.map(({ i }) => sorrelTargets[i]),
      withRecords.map(({ size, i }) => sorrelOperations(sorrelIDs[i], size)),
      {
        pipe: floorTarget('pipe echo', echoProgram, []),
        commit: floorTarget('durable commit', commitProgram, [floorDir]),
      },
      options,
    );
    const peerRun = await runOperations(
      'peer',
      withRecords.map(({ i }) => peerTargets[i]),
      withRecords.map(({ size, i }) => peerOperations(peerIDs[i], size)),
      {},
      options,
    );
    withRecords.forEach(({ size }, j) => {
      Object.assign(results.sorrel[size], sorrelRun.results[j]);
      Object.assign(results.peer[size], peerRun.results[j]);
    });
    results.floors = sorrelRun.floorResults;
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
