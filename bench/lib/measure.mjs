// Interleaved measurement: several servers (sorrel at each workspace size,
// and the floor programs) take turns, one call each per round, so that every
// one of them is measured under the same conditions of the machine. Ratios
// between them (write at 10,000 against write at 100, or against the floors)
// then do not drift with what else the machine does during the run.
import { spawn } from 'node:child_process';

import { summarize, median, percentile } from './stats.mjs';
import { makeRandom } from './workload.mjs';

// The error text of a reply, or null when it succeeded.
export function replyError(reply) {
  if (reply.error) return reply.error.message || JSON.stringify(reply.error);
  if (reply.result && reply.result.isError) {
    return reply.result.content?.[0]?.text || 'tool error';
  }
  return null;
}

export function resultText(reply) {
  return reply.result?.content?.[0]?.text ?? '';
}

export const kInitialize = {
  protocolVersion: '2024-11-05',
  capabilities: {},
  clientInfo: { name: 'sorrel-bench', version: '1' },
};

// A running server with its handshake done, and the time from starting the
// process to the reply to its first request.
export async function openServer(target) {
  const server = target.spawn();
  if (!target.handshake) return { server, firstReplyMs: NaN };
  const first = await server.request('initialize', kInitialize);
  const error = replyError(first.reply);
  if (error) {
    await server.close();
    throw new Error(`${server.label}: initialize: ${error}`);
  }
  server.notify('notifications/initialized');
  return { server, firstReplyMs: first.sinceStartMs };
}

// One call whose reply must not be an error: its latency in ms, and the reply.
export async function timedCall(server, { method, params }) {
  const { ms, reply } = await server.request(method, params);
  const error = replyError(reply);
  if (error) throw new Error(`${server.label}: ${params?.name ?? method}: ${error}`);
  return { ms, reply };
}

// Start to first reply for each target, `runs` times, the targets taking turns.
// When `firstCall` is given, each fresh process then makes that call, timed
// apart: what the first call after a start costs; and start to its answer
// (a server may answer its first requests before it has loaded everything,
// and the first call then waits for the rest). The peak resident memory of
// each process is read before it closes. `afterRound`, when given, is awaited
// after each round (floors measured in the same rounds).
export async function measureStarts(targets, runs, firstCall, afterRound) {
  const samples = targets.map(() => ({ start: [], first: [], untilFirst: [], peakKiB: [] }));
  for (let r = 0; r < runs; ++r) {
    for (let i = 0; i < targets.length; ++i) {
      const { server, firstReplyMs } = await openServer(targets[i]);
      try {
        samples[i].start.push(firstReplyMs);
        if (firstCall) {
          const { ms } = await timedCall(server, firstCall);
          samples[i].first.push(ms);
          samples[i].untilFirst.push(firstReplyMs + ms);
        }
        samples[i].peakKiB.push(server.peakResidentKiB());
      } finally {
        await server.close();
      }
    }
    if (afterRound) await afterRound();
  }
  return samples.map((s) => ({
    samples: s.start,
    median: median(s.start),
    p95: percentile(s.start, 0.95),
    firstCall: firstCall
      ? {
          samples: s.first,
          median: median(s.first),
          untilAnswer: { samples: s.untilFirst, median: median(s.untilFirst) },
        }
      : undefined,
    peakKiB: median(s.peakKiB.filter(Number.isFinite)),
  }));
}

// The lean-load floor (lean_load.cpp) on each of `databases`: round() runs
// it once on each, taking turns, timing it from start to exit; results()
// gives the medians and what the program reports (the stored data bytes, its
// CPU time and peak resident memory).
export function leanLoads(program, databases, workspace) {
  const samples = databases.map(() => ({ ms: [], cpuMs: [], peakKiB: [], bytes: null }));
  const once = (database) =>
    new Promise((resolve, reject) => {
      const began = process.hrtime.bigint();
      const child = spawn(program, [database, workspace], { stdio: ['ignore', 'pipe', 'pipe'] });
      let out = '';
      let err = '';
      child.stdout.on('data', (chunk) => (out += chunk));
      child.stderr.on('data', (chunk) => (err += chunk));
      child.on('error', reject);
      child.on('exit', (code) => {
        const ms = Number(process.hrtime.bigint() - began) / 1e6;
        if (code !== 0) reject(new Error(`lean_load: exit ${code}: ${err.trim()}`));
        else resolve({ ms, report: JSON.parse(out) });
      });
    });
  return {
    async round() {
      for (let i = 0; i < databases.length; ++i) {
        const { ms, report } = await once(databases[i]);
        samples[i].ms.push(ms);
        samples[i].cpuMs.push(report.cpu_ms);
        samples[i].peakKiB.push(report.peak_kib);
        samples[i].bytes = report.bytes;
      }
    },
    results: () =>
      samples.map((s) => ({
        samples: s.ms,
        median: median(s.ms),
        cpuMs: median(s.cpuMs),
        peakKiB: median(s.peakKiB),
        storedBytes: s.bytes,
      })),
  };
}

// Runs one operation on each participant { server, call(k), check?(reply),
// sample?(ms, reply) } in rounds, each taking one turn of `block` calls per
// round in an order shuffled anew every round: a few warm-up rounds, then timed
// rounds until the budget is spent (at least minCount rounds, at most maxCount).
// Calls within a turn follow each other at once, as an agent's calls do in a
// burst; fast calls take turns in blocks so that each process is measured
// awake, not as it wakes from sleep while the others had their turns.
// A participant whose reply is an error drops out with that error.
// Gives one result per participant: the summary, or { error }.
export async function measureRounds(
  participants,
  { budgetMs, maxCount, minCount = 20, warmUp, block = 1 },
) {
  const state = participants.map(() => ({ samples: [], busyMs: 0, extra: {}, error: null }));
  let k = 0;
  const once = async (i, timed) => {
    const p = participants[i];
    const s = state[i];
    if (s.error) return;
    const { method, params } = p.call(k);
    const { ms, reply } = await p.server.request(method, params);
    const error = replyError(reply);
    if (error) {
      s.error = error;
      return;
    }
    if (!timed) {
      if (p.check && Object.keys(s.extra).length === 0)
        s.extra = p.check(reply) || { checked: true };
      return;
    }
    s.samples.push(p.sample ? p.sample(ms, reply) : ms);
    s.busyMs += ms;
  };
  for (let w = 0; w < warmUp; ++w, ++k) {
    for (let i = 0; i < participants.length; ++i) await once(i, false);
  }
  // The order of turns is shuffled in every round: a call can be slowed or
  // sped up by the one before it (a file system journal commit that an fsync
  // forced, a cache another process filled), and a fixed order would give that
  // to the same participant every time.
  const random = makeRandom(participants.length * 7 + maxCount);
  const order = participants.map((_, i) => i);
  const began = Date.now();
  for (let round = 0; round < maxCount; ++round, ++k) {
    if (round >= minCount && Date.now() - began >= budgetMs) break;
    for (let i = order.length - 1; i > 0; --i) {
      const j = Math.floor(random() * (i + 1));
      [order[i], order[j]] = [order[j], order[i]];
    }
    for (const i of order) {
      for (let b = 0; b < block; ++b, ++k) await once(i, true);
    }
  }
  return state.map((s) => {
    if (s.error) return { error: s.error };
    const { checked, ...extra } = s.extra;
    // Calls per second of this participant alone: its calls over the time they
    // took from request to reply.
    return { ...summarize(s.samples, s.busyMs), ...extra };
  });
}
