// The printed tables of one run.

function num(x, digits = 3) {
  return Number.isFinite(x) ? x.toFixed(digits) : '-';
}

function rate(x) {
  return Number.isFinite(x) ? Math.round(x).toString() : '-';
}

function pad(text, width) {
  text = String(text);
  return text.length >= width ? text : ' '.repeat(width - text.length) + text;
}

function padRight(text, width) {
  text = String(text);
  return text.length >= width ? text : text + ' '.repeat(width - text.length);
}

function mib(kib) {
  return Number.isFinite(kib) ? (kib / 1024).toFixed(1) : '-';
}

function ratio(a, b, digits = 1) {
  const r = a / b;
  return Number.isFinite(r) ? `${r.toFixed(digits)} x` : '-';
}

const kOpNames = {
  write: 'write',
  lookup: 'lookup',
  search: 'search',
  miss: 'no hit',
  missAll: 'no hit*',
  ping: 'ping',
};

function opCells(op) {
  if (!op) return [padRight('', 17), pad('-', 8), pad('-', 8), pad('-', 8)];
  if (op.error) return [padRight(op.tool, 17), padRight(` error: ${op.error}`.slice(0, 24), 24)];
  return [
    padRight(op.tool, 17),
    pad(num(op.median), 8),
    pad(num(op.p95), 8),
    pad(rate(op.perSecond), 8),
  ];
}

function header(results, out) {
  const m = results.machine;
  const seed = results.seed || {};
  out.push(
    `sorrel ${results.options.sorrel}  vs  @modelcontextprotocol/server-memory ${m.peerVersion}`,
  );
  out.push(
    `machine: ${m.cpu}, ${m.cores} cores, ${m.memoryGiB} GiB; load at start ${m.load}; ` +
      `node ${m.node}; sqlite ${m.sqlite}; run took ${Math.round(results.seconds)} s`,
  );
  const made = Object.entries(seed.made || {})
    .map(([n, s]) => `${n} in ${s.toFixed(0)} s`)
    .join(', ');
  out.push(
    `workspaces: records of ${num(seed.recordBytes, 0)} bytes of stored JSON on average, ` +
      `seeded straight into the database (schema ${seed.schema}; ` +
      `${made ? `seeded now: ${made}` : 'all from the cache in .build/seeds'})`,
  );
  const check = seed.check;
  out.push(
    check?.identical
      ? `seed check: the seeded rows of ${check.records} records equal those sorrel writes ` +
          'when it imports the same records'
      : `SEED CHECK FAILED: the seeded rows differ from sorrel's own: ${check?.difference}`,
  );
  out.push(
    'latency in ms, one call in flight, from writing the request line to reading the reply line;',
  );
  out.push(
    'the servers of one kind (each size, and the floors) take turns in shuffled rounds; ' +
      'calls/s = 1000 / mean latency',
  );
  out.push('');
}

function floors(results, out) {
  const f = results.floors || {};
  out.push(`${padRight('floors', 38)}${pad('median', 8)}${pad('p95', 9)}${pad('calls/s', 9)}`);
  for (const [label, op] of [
    ['pipe echo round trip', f.pipe],
    ['durable SQLite commit (WAL, FULL)', f.commit],
  ]) {
    if (!op || op.error) {
      out.push(`  ${padRight(label, 36)}${op ? `error: ${op.error}` : '-'}`);
      continue;
    }
    out.push(
      `  ${padRight(label, 36)}${pad(num(op.median), 8)}${pad(num(op.p95), 9)}` +
        `${pad(rate(op.perSecond), 9)}`,
    );
  }
  out.push(`  ${padRight('pipe + commit', 36)}${pad(num(f.pipe?.median + f.commit?.median), 8)}`);
  out.push('');
}

function operations(results, out) {
  const head =
    `${pad('records', 9)}  ${padRight('op', 7)}| ${padRight('sorrel', 17)}${pad('median', 8)}` +
    `${pad('p95', 8)}${pad('calls/s', 8)} | ${padRight('peer', 17)}${pad('median', 8)}` +
    `${pad('p95', 8)}${pad('calls/s', 8)} | ${pad('peer/sorrel', 11)}  hits`;
  out.push(head);
  out.push('-'.repeat(head.length + 8));
  for (const size of results.sizes.filter((n) => n > 0)) {
    const s = results.sorrel[size] || {};
    const p = results.peer[size] || {};
    for (const name of ['write', 'lookup', 'search', 'miss', 'missAll', 'ping']) {
      const so = s.ops?.[name];
      const po = p.ops?.[name];
      const r = so && po && !so.error && !po.error ? ratio(po.median, so.median) : '-';
      let hits = '';
      if (name === 'search' || name === 'miss' || name === 'missAll') {
        // sorrel gives at most 40 records by default; the peer gives every match.
        const expected = name === 'search' ? results.expectedHits[size] : 0;
        const odd = so?.hits !== Math.min(expected, 40) || (po && po.hits !== expected);
        hits = `${so?.hits ?? '-'}/${po?.hits ?? '-'} of ${expected}${odd ? ' (unexpected)' : ''}`;
      }
      out.push(
        `${pad(size, 9)}  ${padRight(kOpNames[name], 7)}| ${opCells(so).join('')} | ${opCells(po).join('')} | ` +
          `${pad(r, 11)}  ${hits}`,
      );
    }
  }
  out.push(
    'no hit* finds nothing, though each run of three letters of it occurs in every block of ' +
      '1,024 records',
  );
  out.push('');
}

// The lean-load floor against sorrel's start at each size, and the memory
// against the stored data.
function leanLoads(results, out) {
  const sizes = results.sizes.filter((n) => n > 0 && results.sorrel[n]?.leanLoad);
  if (sizes.length === 0) return;
  out.push(
    'lean-load floor: the same rows read into one huge-page arena with a flat id table, ' +
      'timed from start to exit (median ms);',
  );
  out.push(
    "sorrel: start to first reply, and to the first tool's answer (its first search, sent " +
      'with the reply; a large workspace loads meanwhile); peak RSS after the operations ' +
      'against the stored data',
  );
  const head =
    `${pad('records', 9)} | ${pad('floor', 9)}${pad('CPU', 8)}${pad('RSS', 8)} | ` +
    `${pad('start', 9)}${pad('/floor', 8)}${pad('answer', 9)}${pad('/floor', 8)} | ` +
    `${pad('stored MiB', 11)}${pad('RSS ops', 9)}${pad('/stored', 9)}`;
  out.push(head);
  out.push('-'.repeat(head.length));
  for (const size of sizes) {
    const s = results.sorrel[size];
    const f = s.leanLoad;
    const storedKiB = f.storedBytes / 1024;
    const answer = s.start?.firstCall?.untilAnswer?.median;
    out.push(
      `${pad(size, 9)} | ${pad(num(f.median, 1), 9)}${pad(num(f.cpuMs, 0), 8)}` +
        `${pad(mib(f.peakKiB), 8)} | ${pad(num(s.start?.median, 1), 9)}` +
        `${pad(ratio(s.start?.median, f.median, 2), 8)}${pad(num(answer, 1), 9)}` +
        `${pad(ratio(answer, f.median, 2), 8)} | ${pad(mib(storedKiB), 11)}` +
        `${pad(mib(s.peakKiB), 9)}${pad(ratio(s.peakKiB, storedKiB, 2), 9)}`,
    );
  }
  out.push('');
}

function starts(results, out) {
  out.push(
    `start to first reply in ms (median of ${results.options.starts} starts, the sizes taking ` +
      'turns); the first search of each fresh process (the no-hit one, which looks at every ' +
      'record) against its warm median above;',
  );
  out.push(
    'peak RSS (VmHWM) in MiB after that first search and after all the operations above, ' +
      'and the peer at its one size',
  );
  const head =
    `${pad('records', 9)} | ${pad('start', 9)}${pad('/empty', 8)} | ${pad('1st search', 11)}` +
    `${pad('warm', 9)}${pad('1st/warm', 10)} | ${pad('RSS start', 10)}${pad('RSS ops', 9)} | ` +
    `${pad('peer start', 11)}${pad('peer RSS', 10)} | first start on the copy`;
  out.push(head);
  out.push('-'.repeat(head.length));
  const empty = results.sorrel[0]?.start?.median;
  for (const size of results.sizes) {
    const s = results.sorrel[size] || {};
    const p = results.peer[size] || {};
    const first = s.start?.firstCall?.median;
    const warm = s.ops?.miss?.median;
    out.push(
      `${pad(size, 9)} | ${pad(num(s.start?.median, 1), 9)}${pad(size ? ratio(s.start?.median, empty) : '', 8)} | ` +
        `${pad(num(first), 11)}${pad(num(warm), 9)}${pad(ratio(first, warm), 10)} | ` +
        `${pad(mib(s.start?.peakKiB), 10)}${pad(mib(s.peakKiB), 9)} | ` +
        `${pad(num(p.start?.median, 1), 11)}${pad(mib(p.peakKiB), 10)} | ` +
        `${s.firstStartMs !== undefined ? num(s.firstStartMs, 1) + ' ms' : '-'}`,
    );
  }
  out.push('');
}

function sharing(results, out) {
  const entries = Object.entries(results.sharing || {});
  if (entries.length === 0) return;
  out.push(
    'two sorrel mcp processes A and B on one workspace, taking turns; a lone server S on a ' +
      'copy of the same size in the same rounds (medians in ms)',
  );
  const head =
    `${pad('records', 9)} | ${pad('S write', 9)}${pad('turn', 10)}${pad('/S', 9)} | ` +
    `${pad('get after', 10)}${pad('plain', 8)}${pad('ratio', 10)} | ` +
    `${pad('search after', 13)}${pad('plain', 8)}${pad('ratio', 10)} | ` +
    `${pad('RSS A', 8)}${pad('B', 8)}${pad('S', 8)}${pad('max/S', 8)}`;
  out.push(head);
  out.push('-'.repeat(head.length));
  for (const [size, r] of entries) {
    if (r.error) {
      out.push(`${pad(size, 9)} | error: ${r.error}`);
      continue;
    }
    const a = r.afterForeignWrite;
    const p = r.plainRead;
    out.push(
      `${pad(size, 9)} | ${pad(num(r.single.median), 9)}${pad(num(r.turn.median), 10)}` +
        `${pad(ratio(r.turn.median, r.single.median), 9)} | ` +
        `${pad(num(a.lookup.median), 10)}${pad(num(p.lookup.median), 8)}` +
        `${pad(ratio(a.lookup.median, p.lookup.median), 10)} | ` +
        `${pad(num(a.search.median), 13)}${pad(num(p.search.median), 8)}` +
        `${pad(ratio(a.search.median, p.search.median), 10)} | ` +
        `${pad(mib(r.peakKiB.a), 8)}${pad(mib(r.peakKiB.b), 8)}${pad(mib(r.peakKiB.lone), 8)}` +
        `${pad(ratio(Math.max(r.peakKiB.a, r.peakKiB.b), r.peakKiB.lone, 2), 8)}`,
    );
  }
  out.push('');
}

// Every tool's median at each size, and the ratio of the largest to the smallest.
function tools(results, out) {
  const t = results.tools;
  if (!t || t.sizes.length === 0) return;
  const small = t.sizes[0];
  const large = t.sizes[t.sizes.length - 1];
  const head =
    `${padRight('tool', 42)}` +
    t.sizes.map((n) => `${pad(`${n} median`, 16)}${pad('p95', 9)}`).join('') +
    `${pad(`${large}/${small}`, 14)}`;
  out.push('every tool (median ms over stdio, the sizes taking turns)');
  out.push(head);
  out.push('-'.repeat(head.length));
  for (const tool of t.tools) {
    const name = tool.note ? `${tool.name} (${tool.note})` : tool.name;
    const cells = t.sizes.map((n) => {
      const m = tool.bySize[n];
      if (!m || m.error) return `${pad(m?.error ? 'error' : '-', 16)}${pad('', 9)}`;
      return `${pad(num(m.median), 16)}${pad(num(m.p95), 9)}`;
    });
    const a = tool.bySize[small];
    const b = tool.bySize[large];
    const r = a && b && !a.error && !b.error ? ratio(b.median, a.median) : '-';
    out.push(`${padRight(name, 42)}${cells.join('')}${pad(r, 14)}`);
  }
  out.push('');
}

export function printReport(results) {
  const out = [];
  header(results, out);
  if (results.sizes.length > 1) {
    floors(results, out);
    operations(results, out);
    starts(results, out);
    leanLoads(results, out);
  }
  sharing(results, out);
  tools(results, out);
  out.push('targets (medians of this run; a report, not a test)');
  if (results.targets.size.length > 0) {
    out.push('  one server, by workspace size:');
    for (const line of results.targets.size) out.push(`    ${line}`);
  }
  if (results.targets.sharing.length > 0) {
    out.push('  two processes on one workspace:');
    for (const line of results.targets.sharing) out.push(`    ${line}`);
  }
  if (results.targets.tools.length > 0) {
    out.push('  every tool:');
    for (const line of results.targets.tools) out.push(`    ${line}`);
  }
  process.stdout.write(out.join('\n') + '\n');
}
