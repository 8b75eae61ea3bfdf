// Every read tool at two workspace sizes: the seeded records plus a few of
// everything else (artifacts, capabilities, actions, runs, and one record
// that shares a tag with every other), each tool called on both workspaces in
// turns, as the operations are. The whole-collection tools (search across
// collections, the workspace report, related records) are where a tool that
// reads every object would show.
import { measureRounds, openServer, resultText, timedCall } from './measure.mjs';
import { kSearchQuery, makeRandom, recordID } from './workload.mjs';

// The word every seeded record holds ("workspace":"bench"), so a search for it
// matches all of them and has to stop at its limit.
const kEveryRecordWord = 'bench';
// A search that finds nothing although every run of three bytes in it occurs
// throughout the workspace ("workspace:bench" in every record, "benchmark"
// among the words), so no part of the text can be passed over unread.
const kEverySegmentMiss = 'workspace:benchmark';
// Every tag the seeded records use: the hub record shares one with each.
const kAllTags = [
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
const kExtras = 5;

function toolCall(name, args) {
  return { method: 'tools/call', params: { name, arguments: args } };
}

// Adds the few objects of every other collection through the tools, and the
// hub record. Gives the hub's identifier.
async function addExtras(server) {
  const call = async (name, args) =>
    JSON.parse(resultText((await timedCall(server, toolCall(name, args))).reply));
  for (let i = 0; i < kExtras; ++i) {
    await call('store_artifact', {
      artifact: {
        id: `art-${i}`,
        title: `Design note ${i}`,
        body: `How the ${kSearchQuery} works, part ${i}.`,
      },
    });
    await call('draft_capability', {
      id: `cap-${i}`,
      title: `Rotate the cache ${i}`,
      purpose: 'Keep the cache fresh',
    });
    await call('create_action', { id: `act-${i}`, instructions: `Read the runbook ${i}` });
  }
  for (let i = 0; i < 3; ++i) {
    const run = await call('start_capability_run', { capability_id: `cap-${i}` });
    await call('complete_capability_run', { run_id: run.id ?? run.run_id, status: 'succeeded' });
  }
  const hub = await call('submit_record', {
    title: 'Tags of every kind',
    body: 'A record that shares a tag with every other.',
    kind: 'note',
    status: 'active',
    tags: kAllTags,
  });
  return hub.id;
}

// The measured calls, in the order they are printed. `limitMs` is the target
// at the larger size where it is not 20 ms (a search that finds nothing is
// held to 10 ms).
function toolCalls(size, hubID, seed) {
  const random = makeRandom(seed);
  const task = kSearchQuery;
  return [
    {
      name: 'search_artifacts',
      note: 'a word in every record',
      call: () => toolCall('search_artifacts', { q: kEveryRecordWord }),
    },
    { name: 'govern_workspace', call: () => toolCall('govern_workspace', {}), limitMs: 50 },
    {
      name: 'related_records',
      note: 'shares a tag with all',
      call: () => toolCall('related_records', { id: hubID }),
    },
    { name: 'sorrel.agent_bootstrap', call: () => toolCall('sorrel.agent_bootstrap', { task }) },
    { name: 'get_relevant_context', call: () => toolCall('get_relevant_context', { task }) },
    { name: 'get_context_pack', call: () => toolCall('get_context_pack', { task }) },
    {
      name: 'get_record',
      call: () => toolCall('get_record', { id: recordID(Math.floor(random() * size)) }),
    },
    {
      name: 'retrieve_records',
      call: () => toolCall('retrieve_records', { query: kSearchQuery }),
    },
    {
      name: 'retrieve_records',
      note: 'no hit, every segment read',
      call: () => toolCall('retrieve_records', { query: kEverySegmentMiss }),
      limitMs: 10,
    },
    { name: 'get_briefing', call: () => toolCall('get_briefing', {}) },
    { name: 'find_capabilities', call: () => toolCall('find_capabilities', { query: 'cache' }) },
    { name: 'list_actions', call: () => toolCall('list_actions', {}) },
    { name: 'list_runs', call: () => toolCall('list_runs', {}) },
    { name: 'runtime_status', call: () => toolCall('runtime_status', {}) },
  ];
}

// Times every tool on the workspaces of `sizes` (placed under the roots
// `target(size)` gives, already started once), the sizes taking turns.
// Gives { sizes, tools: [{ name, note, limitMs, bySize: { size: summary } }] }.
export async function measureTools({ target, sizes, options, progress }) {
  const servers = [];
  const calls = [];
  try {
    for (const size of sizes) {
      const { server } = await openServer(target(size));
      servers.push(server);
      calls.push(toolCalls(size, await addExtras(server), size));
    }
    const tools = [];
    for (let t = 0; t < calls[0].length; ++t) {
      const first = calls[0][t];
      const participants = servers.map((server, i) => ({ server, call: calls[i][t].call }));
      const measured = await measureRounds(participants, {
        budgetMs: options.budgetMs,
        minCount: Math.min(options.minRounds, 10),
        maxCount: 200,
        warmUp: 1,
        block: 1,
      });
      const bySize = {};
      sizes.forEach((size, i) => (bySize[size] = measured[i]));
      tools.push({ name: first.name, note: first.note, limitMs: first.limitMs ?? 20, bySize });
      progress(
        `${first.name}: ` +
          sizes
            .map((size, i) => {
              const m = measured[i];
              return `${size} ${m.error ? `error: ${m.error}` : `${m.median.toFixed(3)} ms`}`;
            })
            .join(', '),
      );
    }
    return { sizes, tools };
  } finally {
    for (const server of servers) await server.close();
  }
}
