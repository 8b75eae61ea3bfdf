// The printed table of one run.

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

export function printReport(results) {
  const m = results.machine;
  const f = results.floors || {};
  const out = [];
  out.push(
    `sorrel ${results.options.sorrel}  vs  @modelcontextprotocol/server-memory ${m.peerVersion}`,
  );
  out.push(
    `machine: ${m.cpu}, ${m.cores} cores, ${m.memoryGiB} GiB; load at start ${m.load}; ` +
      `node ${m.node}; sqlite ${m.sqlite}; records loaded by ${results.options.load}; ` +
      `run took ${Math.round(results.seconds)} s`,
  );
  out.push(
    'latency in ms, one call in flight, from writing the request line to reading the reply line;',
  );
  out.push(
    'the servers of one kind (each size, and the floors) take turns in shuffled rounds; ' +
      'calls/s = 1000 / mean latency',
  );
  out.push('');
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

  const head =
    `${pad('records', 7)}  ${padRight('op', 7)}| ${padRight('sorrel', 17)}${pad('median', 8)}` +
    `${pad('p95', 8)}${pad('calls/s', 8)} | ${padRight('peer', 17)}${pad('median', 8)}` +
    `${pad('p95', 8)}${pad('calls/s', 8)} | ${pad('peer/sorrel', 11)}  hits`;
  out.push(head);
  out.push('-'.repeat(head.length + 8));
  for (const size of results.sizes.filter((n) => n > 0)) {
    const s = results.sorrel[size] || {};
    const p = results.peer[size] || {};
    for (const name of ['write', 'lookup', 'search', 'ping']) {
      const so = s.ops?.[name];
      const po = p.ops?.[name];
      const r = so && po && !so.error && !po.error ? ratio(po.median, so.median) : '-';
      let hits = '';
      if (name === 'search') {
        // sorrel gives at most 40 records by default; the peer gives every match.
        const expected = results.expectedHits[size];
        const odd = so?.hits !== Math.min(expected, 40) || po?.hits !== expected;
        hits = `${so?.hits ?? '-'}/${po?.hits ?? '-'} of ${expected}${odd ? ' (unexpected)' : ''}`;
      }
      out.push(
        `${pad(size, 7)}  ${padRight(name, 7)}| ${opCells(so).join('')} | ${opCells(po).join('')} | ` +
          `${pad(r, 11)}  ${hits}`,
      );
    }
  }
  out.push('');
  out.push(
    `start to first reply in ms (median of ${results.options.starts} starts), ` +
      'peak resident memory (VmHWM) in MiB after the operations above',
  );
  const head2 =
    `${pad('records', 7)} | ${pad('sorrel start', 12)}${pad('peer start', 12)}${pad('peer/sorrel', 13)} | ` +
    `${pad('sorrel peak', 12)}${pad('peer peak', 11)}${pad('sorrel/peer', 13)} | first sorrel start (import)`;
  out.push(head2);
  out.push('-'.repeat(head2.length));
  for (const size of results.sizes) {
    const s = results.sorrel[size] || {};
    const p = results.peer[size] || {};
    out.push(
      `${pad(size, 7)} | ${pad(num(s.start?.median, 1), 12)}${pad(num(p.start?.median, 1), 12)}` +
        `${pad(ratio(p.start?.median, s.start?.median), 13)} | ${pad(mib(s.peakKiB), 12)}` +
        `${pad(mib(p.peakKiB), 11)}${pad(ratio(s.peakKiB, p.peakKiB, 2), 13)} | ` +
        `${s.importMs !== undefined ? num(s.importMs, 1) + ' ms' : s.loadMs !== undefined ? `loaded by submit_record in ${s.loadMs} ms` : '-'}`,
    );
  }
  out.push('');
  out.push('targets (medians of this run; a report, not a test)');
  for (const line of results.targets) out.push(`  ${line}`);
  process.stdout.write(out.join('\n') + '\n');
}
