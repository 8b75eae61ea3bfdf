// The performance targets, checked against one run's medians. Each gives a
// report line; none fails the run. A target whose sizes were not run reads n/a.

function fmt(x, digits = 2) {
  return Number.isFinite(x) ? x.toFixed(digits) : 'n/a';
}

function line(value, holds, text) {
  const mark = !Number.isFinite(value) ? 'n/a  ' : holds(value) ? 'holds' : 'MISS ';
  return `[${mark}] ${text}`;
}

function med(op) {
  return op && !op.error ? op.median : NaN;
}

const kSearches = {
  search: 'search (40 hits)',
  miss: 'search (no hit, every record)',
  missAll: 'search (no hit, its triples in every block)',
};
const sized = (n) => n.toLocaleString('en-US');
const mib = (kib) => kib / 1024;
const atMost = (limit) => (x) => x <= limit;
const atLeast = (limit) => (x) => x >= limit;

// Targets on start, memory, search and the no-regression figures of the
// single-server operations.
function sizeTargets(results) {
  const sizes = results.sizes.filter((s) => s > 0);
  const sorrel = (n) => results.sorrel[n] || {};
  const out = [];
  const empty = sorrel(0).start?.median;
  for (const [n, limit] of [
    [10_000, 5],
    [100_000, 10],
  ]) {
    const r = sorrel(n).start?.median / empty;
    out.push(
      line(
        r,
        atMost(limit),
        `start to first reply at ${sized(n)} / with an empty workspace: ${fmt(r)} x ` +
          `(at most ${limit} x)`,
      ),
    );
  }
  const start1M = sorrel(1_000_000).start?.median;
  out.push(
    line(
      start1M,
      atMost(2500),
      `start to first reply at 1,000,000: ${fmt(start1M / 1000, 3)} s (at most 2.5 s)`,
    ),
  );
  const floor1M = sorrel(1_000_000).leanLoad?.median;
  out.push(
    line(
      start1M / floor1M,
      atMost(1.5),
      `start to first reply at 1,000,000 / the lean-load floor: ${fmt(start1M / 1000, 3)} s / ` +
        `${fmt(floor1M / 1000, 3)} s = ${fmt(start1M / floor1M)} x (at most 1.5 x)`,
    ),
  );
  // A large workspace loads while the first requests are answered: start to
  // the first tool's answer (sent right after the first reply) shows the
  // load itself against its floor.
  const answer = (n) => sorrel(n).start?.firstCall?.untilAnswer?.median;
  const answer100k = answer(100_000) / answer(0);
  out.push(
    line(
      answer100k,
      atMost(10),
      `start to the first tool's answer at 100,000 / with an empty workspace: ` +
        `${fmt(answer100k)} x (at most 10 x)`,
    ),
  );
  out.push(
    line(
      answer(1_000_000) / floor1M,
      atMost(1.5),
      `start to the first tool's answer at 1,000,000 / the lean-load floor: ` +
        `${fmt(answer(1_000_000) / 1000, 3)} s / ${fmt(floor1M / 1000, 3)} s = ` +
        `${fmt(answer(1_000_000) / floor1M)} x (at most 1.5 x)`,
    ),
  );
  const peak100k = mib(sorrel(100_000).peakKiB);
  out.push(
    line(
      peak100k,
      atMost(120),
      `peak RSS at 100,000 after the operations: ${fmt(peak100k, 1)} MiB (at most 120 MiB)`,
    ),
  );
  const stored1M = sorrel(1_000_000).leanLoad?.storedBytes / 1024;
  const peak1M = sorrel(1_000_000).peakKiB / stored1M;
  out.push(
    line(
      peak1M,
      atMost(1.6),
      `peak RSS at 1,000,000 after the operations / the stored data: ` +
        `${fmt(mib(sorrel(1_000_000).peakKiB), 1)} MiB / ${fmt(mib(stored1M), 1)} MiB = ` +
        `${fmt(peak1M)} x (at most 1.6 x)`,
    ),
  );
  for (const op of ['miss', 'missAll']) {
    const ms = med(sorrel(1_000_000).ops?.[op]);
    out.push(
      line(ms, atMost(10), `warm ${kSearches[op]} at 1,000,000: ${fmt(ms, 3)} ms (at most 10 ms)`),
    );
  }
  for (const op of ['search', 'miss', 'missAll']) {
    const r = med(sorrel(100_000).ops?.[op]) / med(sorrel(10_000).ops?.[op]);
    out.push(
      line(r, atMost(3), `warm ${kSearches[op]} at 100,000 / at 10,000: ${fmt(r)} x (at most 3 x)`),
    );
  }
  for (const n of sizes) {
    const first = sorrel(n).start?.firstCall?.median;
    const warm = med(sorrel(n).ops?.miss);
    const r = first / warm;
    out.push(
      line(
        r,
        atMost(2),
        `first search of a fresh process / warm, at ${sized(n)}, ${kSearches.miss}: ` +
          `${fmt(first, 3)} ms / ${fmt(warm, 3)} ms = ${fmt(r)} x (at most 2 x)`,
      ),
    );
  }
  const floor = med(results.floors?.pipe) + med(results.floors?.commit);
  for (const n of sizes) {
    const write = med(sorrel(n).ops?.write);
    const r = write / floor;
    out.push(
      line(
        r,
        atMost(2),
        `write at ${sized(n)} / (pipe floor + durable-commit floor): ${fmt(write, 3)} ms / ` +
          `${fmt(floor, 3)} ms = ${fmt(r)} x (at most 2 x)`,
      ),
    );
  }
  if (sizes.length > 1) {
    const [small, big] = [sizes[0], sizes[sizes.length - 1]];
    const r = med(sorrel(big).ops?.write) / med(sorrel(small).ops?.write);
    out.push(
      line(
        r,
        atMost(1.3),
        `write at ${sized(big)} / write at ${sized(small)}: ${fmt(r)} x (at most 1.3 x)`,
      ),
    );
  }
  for (const n of sizes) {
    const r = med(sorrel(n).ops?.lookup) / med(sorrel(n).ops?.ping);
    out.push(
      line(
        r,
        atMost(3),
        `lookup at ${sized(n)} / ping through the same server: ${fmt(r)} x (at most 3 x)`,
      ),
    );
  }
  const n = results.options.peerSize;
  if (n !== undefined) {
    const note = n === 10_000 ? '' : ' (10,000 was not run)';
    const s = sorrel(n);
    const p = results.peer[n] || {};
    for (const op of ['search', 'miss', 'write', 'lookup']) {
      const r = med(p.ops?.[op]) / med(s.ops?.[op]);
      out.push(
        line(
          r,
          atLeast(20),
          `${kSearches[op] ?? op} at ${sized(n)}: peer / sorrel = ${fmt(r, 1)} x faster ` +
            `(at least 20 x)${note}`,
        ),
      );
    }
    const r = p.peakKiB / s.peakKiB;
    out.push(
      line(
        r,
        atLeast(4),
        `peak RSS at ${sized(n)}: peer / sorrel = ${fmt(r)} x smaller (at least 4 x)${note}`,
      ),
    );
  }
  return out;
}

// Targets on two processes sharing one workspace.
function sharingTargets(results) {
  const out = [];
  for (const [size, r] of Object.entries(results.sharing || {})) {
    const n = sized(Number(size));
    if (r.error) {
      out.push(`[n/a  ] sharing at ${n}: error: ${r.error}`);
      continue;
    }
    const turn = r.turn.median / r.single.median;
    out.push(
      line(
        turn,
        atMost(1.5),
        `write in turns with another process at ${n} / a lone server's write: ` +
          `${fmt(r.turn.median, 3)} ms / ${fmt(r.single.median, 3)} ms = ${fmt(turn)} x (at most 1.5 x)`,
      ),
    );
    for (const op of ['lookup', 'search']) {
      const after = r.afterForeignWrite[op].median;
      const plain = r.plainRead[op].median;
      const ratio = after / plain;
      const tool = op === 'lookup' ? 'get_record' : 'retrieve_records';
      out.push(
        line(
          ratio,
          atMost(2),
          `${tool} right after the other process wrote at ${n} / with no foreign write: ` +
            `${fmt(after, 3)} ms / ${fmt(plain, 3)} ms = ${fmt(ratio)} x (at most 2 x)`,
        ),
      );
    }
    const peak = Math.max(r.peakKiB.a, r.peakKiB.b) / r.peakKiB.lone;
    out.push(
      line(
        peak,
        atMost(1.1),
        `peak RSS of each sharing process at ${n} / a lone server's: ${fmt(peak)} x ` +
          `(the larger of the two; at most 1.1 x)`,
      ),
    );
  }
  return out;
}

// Every read tool at the largest size measured: at most its limit (20 ms, 50
// for the workspace report) and at most 3 x its time at the smallest size.
function toolTargets(results) {
  const t = results.tools;
  if (!t || t.sizes.length === 0) return [];
  const small = t.sizes[0];
  const large = t.sizes[t.sizes.length - 1];
  const out = [];
  for (const tool of t.tools) {
    const name = tool.note ? `${tool.name} (${tool.note})` : tool.name;
    const atLarge = med(tool.bySize[large]);
    out.push(
      line(
        atLarge,
        atMost(tool.limitMs),
        `${name} at ${sized(large)}: ${fmt(atLarge)} ms (at most ${tool.limitMs} ms)`,
      ),
    );
    if (large !== small) {
      const r = atLarge / med(tool.bySize[small]);
      out.push(
        line(
          r,
          atMost(3),
          `${name} at ${sized(large)} / at ${sized(small)}: ${fmt(r)} x (at most 3 x)`,
        ),
      );
    }
  }
  return out;
}

// The report lines of every target, in three groups.
export function checkTargets(results) {
  const anySize = results.sizes.some((n) => n > 0);
  return {
    size: anySize ? sizeTargets(results) : [],
    sharing: sharingTargets(results),
    tools: toolTargets(results),
  };
}
