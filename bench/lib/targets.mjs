// The performance targets, checked against one run's medians. Each gives a
// report line; none fails the run.

function fmt(x, digits = 2) {
  return Number.isFinite(x) ? x.toFixed(digits) : 'n/a';
}

function line(holds, text) {
  const mark = holds === null ? 'n/a  ' : holds ? 'holds' : 'MISS ';
  return `[${mark}] ${text}`;
}

function med(op) {
  return op && !op.error ? op.median : NaN;
}

// results: { sizes: [...], sorrel: {size: {ops, start, peakKiB}}, peer: {...}, floors }
export function checkTargets(results) {
  const sizes = results.sizes.filter((s) => s > 0);
  const big = Math.max(...sizes);
  const small = Math.min(...sizes);
  const s = results.sorrel[big] || {};
  const p = results.peer[big] || {};
  const out = [];
  const note = big === 10000 ? '' : ` (largest size run: ${big}, not 10,000)`;
  const sized = (n) => n.toLocaleString('en-US');

  const writeBig = med(s.ops?.write);
  const writeSmall = med(results.sorrel[small]?.ops?.write);
  const r1 = writeBig / writeSmall;
  out.push(
    line(
      Number.isFinite(r1) ? r1 <= 1.3 : null,
      `write at ${sized(big)} / write at ${sized(small)}: ${fmt(r1)} x (at most 1.3 x)${note}`,
    ),
  );
  const floor = med(results.floors?.pipe) + med(results.floors?.commit);
  const r2 = writeBig / floor;
  out.push(
    line(
      Number.isFinite(r2) ? r2 <= 2 : null,
      `write at ${sized(big)} / (pipe floor + durable-commit floor): ${fmt(writeBig, 3)} ms / ` +
        `${fmt(floor, 3)} ms = ${fmt(r2)} x (at most 2 x)`,
    ),
  );
  const r3 = med(s.ops?.lookup) / med(s.ops?.ping);
  out.push(
    line(
      Number.isFinite(r3) ? r3 <= 3 : null,
      `lookup at ${sized(big)} / ping through the same server: ${fmt(r3)} x (at most 3 x)`,
    ),
  );
  for (const op of ['search', 'write', 'lookup']) {
    const r = med(p.ops?.[op]) / med(s.ops?.[op]);
    out.push(
      line(
        Number.isFinite(r) ? r >= 20 : null,
        `${op} at ${sized(big)}: peer / sorrel = ${fmt(r, 1)} x faster (at least 20 x)`,
      ),
    );
  }
  const r5 = s.start?.median / results.sorrel[0]?.start?.median;
  out.push(
    line(
      Number.isFinite(r5) ? r5 <= 5 : null,
      `start to first reply at ${sized(big)} / with an empty workspace: ${fmt(r5)} x (at most 5 x)`,
    ),
  );
  const r6 = s.peakKiB / p.peakKiB;
  out.push(
    line(
      Number.isFinite(r6) ? r6 <= 0.25 : null,
      `peak memory at ${sized(big)}: sorrel / peer = ${fmt(r6)} (at most 0.25)`,
    ),
  );
  return out;
}
