// Two sorrel mcp processes on one workspace, as two agents' sessions would be.
// A and B take turns writing; every write of one then follows a commit of the
// other, which it has to take in first. A lone server S on a copy of the same
// size does the same calls in the same rounds, with no other process beside
// it, so each ratio compares calls made under the same conditions.
//
// Two phases, each in rounds whose order of units is shuffled:
//   turns: S writes once; the pair's writer of this round (A and B
//          alternating) writes once. Gives a turn's write against S's write.
//   reads: the pair's writer of this round writes (not timed), then the other
//          reads twice: the first read right after the foreign write, the
//          second with nothing new (the plain read). S reads twice as well.
//          The reads are get_record in two rounds, then retrieve_records in
//          two, and so on, so that both A and B read after each other's write.
import { openServer, timedCall } from './measure.mjs';
import { sorrelOperations } from './operations.mjs';
import { summarize } from './stats.mjs';
import { makeRandom } from './workload.mjs';

const kReads = ['lookup', 'search'];

function summary(samples) {
  return summarize(
    samples,
    samples.reduce((a, b) => a + b, 0),
  );
}

// Rounds of `units` (async functions of the round number) in shuffled order,
// at least minRounds, then until the budget is spent, at most maxRounds.
async function rounds(units, { budgetMs, minRounds, maxRounds, seed }) {
  const random = makeRandom(seed);
  const order = units.map((_, i) => i);
  const began = Date.now();
  for (let round = 0; round < maxRounds; ++round) {
    if (round >= minRounds && Date.now() - began >= budgetMs) break;
    for (let i = order.length - 1; i > 0; --i) {
      const j = Math.floor(random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
    for (const i of order) await units[i](round);
  }
}

// Measures sharing at one workspace size. `target(root, label)` gives a
// startable sorrel; `sharedRoot` and `loneRoot` hold copies of the same seeded
// workspace of `size` records, each started once already.
export async function measureSharing({ target, sharedRoot, loneRoot, size, options }) {
  const ops = sorrelOperations(size, size + 13);
  let k = 0;
  const call = (server, op) => timedCall(server, ops[op].call(k++));
  const servers = [];
  try {
    const a = (await openServer(target(sharedRoot, `sorrel A at ${size}`))).server;
    servers.push(a);
    const b = (await openServer(target(sharedRoot, `sorrel B at ${size}`))).server;
    servers.push(b);
    const s = (await openServer(target(loneRoot, `lone sorrel at ${size}`))).server;
    servers.push(s);

    // Warm-up: each server reads and writes; B writes last, so A's first turn
    // follows a foreign write.
    for (let w = 0; w < 2; ++w) {
      for (const server of [s, a, b]) {
        for (const op of ['lookup', 'search', 'write']) await call(server, op);
      }
    }

    const turn = [];
    const single = [];
    const pair = (round) => (round % 2 === 0 ? [a, b] : [b, a]);
    const limits = {
      budgetMs: options.budgetMs,
      minRounds: options.minRounds,
      maxRounds: 200,
      seed: size + 1,
    };
    await rounds(
      [
        async () => single.push((await call(s, 'write')).ms),
        async (round) => turn.push((await call(pair(round)[0], 'write')).ms),
      ],
      limits,
    );

    const after = { lookup: [], search: [] };
    const plain = { lookup: [], search: [] };
    const lone = { lookup: [], search: [] };
    const readOf = (round) => kReads[Math.floor(round / 2) % 2];
    await rounds(
      [
        async (round) => {
          const op = readOf(round);
          for (let i = 0; i < 2; ++i) lone[op].push((await call(s, op)).ms);
        },
        async (round) => {
          const [writer, reader] = pair(round);
          const op = readOf(round);
          await call(writer, 'write');
          after[op].push((await call(reader, op)).ms);
          plain[op].push((await call(reader, op)).ms);
        },
      ],
      { ...limits, minRounds: Math.max(4, 2 * options.minRounds), seed: size + 2 },
    );

    const perRead = (samples) => Object.fromEntries(kReads.map((op) => [op, summary(samples[op])]));
    return {
      single: summary(single),
      turn: summary(turn),
      afterForeignWrite: perRead(after),
      plainRead: perRead(plain),
      loneRead: perRead(lone),
      peakKiB: { a: a.peakResidentKiB(), b: b.peakResidentKiB(), lone: s.peakResidentKiB() },
    };
  } finally {
    for (const server of servers) await server.close();
  }
}
