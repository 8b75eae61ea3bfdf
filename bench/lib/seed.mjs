// Seeded workspaces: the records of workload.mjs written straight into a
// workspace database, row for row as sorrel itself stores them. Loading a
// million records through state.json or submit_record would take longer than
// the rest of the run, so the rows are inserted directly, into a database whose
// schema the sorrel binary under test created, and the result is kept under
// .build/seeds for the next run.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import Database from 'better-sqlite3';

import { kWorkspace, storedRecord } from './workload.mjs';

// Raise whenever the generated records or the way rows are written change, so
// that cached workspaces of the old form are not used again.
export const kSeedFormat = 2;

const kRecordColumns =
  'id, workspace, kind, status, title, body, scope, risk, created_at, updated_at, data';

// The database of a workspace under a state root, as sorrel places it.
export function workspaceDB(root) {
  return path.join(root, 'workspaces', kWorkspace, 'sorrel.db');
}

// JSON text as sorrel writes it: compact, object keys in byte order, and <, >
// and & escaped. The generated records hold only texts and lists of texts.
export function canonicalJSON(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJSON).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${canonicalJSON(k)}:${canonicalJSON(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value).replace(/[<>&]/g, (c) => `\\u00${c.charCodeAt(0).toString(16)}`);
}

// The eleven columns of a record's row: the derived columns, then the whole
// record. The records carry every key that completion would add, so the row
// holds them unchanged.
function recordRow(record) {
  return [
    record.id,
    kWorkspace,
    record.kind,
    record.status,
    record.title || record.name || record.id,
    record.body || record.summary || '',
    record.scope,
    record.risk || 'low',
    record.created_at,
    record.updated_at,
    canonicalJSON(record),
  ];
}

// Inserts records 0 .. size-1 and the metadata row a save leaves, in one
// transaction, into an open database that has sorrel's schema.
function insertRecords(db, size, progress) {
  const insert = db.prepare(
    `INSERT INTO records (${kRecordColumns}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)`,
  );
  const meta = db.prepare(
    "INSERT INTO metadata (workspace, key, value, updated_at) VALUES (?, 'state', ?, ?) " +
      'ON CONFLICT(workspace, key) DO UPDATE SET value = excluded.value, ' +
      'updated_at = excluded.updated_at',
  );
  db.transaction(() => {
    let last = '';
    for (let i = 0; i < size; ++i) {
      const record = storedRecord(i);
      insert.run(recordRow(record));
      last = record.updated_at;
      if (progress && i > 0 && i % 200_000 === 0) progress(`seeded ${i} of ${size} records`);
    }
    meta.run(kWorkspace, canonicalJSON({ updated_at: last, version: '0.2.0' }), last);
    // The journal as sorrel's own pruning leaves it once its entries are old:
    // the last 10,000. The triggers noted every inserted row; a workspace
    // written over time never holds a million entries, and the first save of
    // a run would otherwise spend its time and memory pruning them.
    db.prepare('DELETE FROM journal WHERE seq <= (SELECT max(seq) FROM journal) - 10000').run();
  })();
}

// The files of a database: the main file and, when one was left behind, its
// write-ahead log.
function copyDatabase(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.copyFileSync(from, to, fs.constants.COPYFILE_FICLONE);
  if (fs.existsSync(`${from}-wal`)) {
    fs.copyFileSync(`${from}-wal`, `${to}-wal`, fs.constants.COPYFILE_FICLONE);
  }
}

// A short digest of the schema that sorrel created in an empty workspace, so
// that a binary that lays out its database differently gets seeds of its own.
export function schemaDigest(dbFile) {
  const db = new Database(dbFile, { readonly: true });
  try {
    const rows = db
      .prepare('SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name')
      .all();
    const userVersion = db.pragma('user_version', { simple: true });
    return crypto
      .createHash('sha256')
      .update(JSON.stringify({ rows, userVersion }))
      .digest('hex')
      .slice(0, 12);
  } finally {
    db.close();
  }
}

// Writes `size` records into a copy of the empty workspace database.
function writeSeed(emptyDB, file, size, progress) {
  copyDatabase(emptyDB, file);
  const db = new Database(file);
  try {
    // A rollback journal and no syncs while seeding: the file is renamed into
    // place only once it is complete. It is left in WAL mode, as sorrel keeps it.
    db.pragma('journal_mode = DELETE');
    db.pragma('synchronous = OFF');
    insertRecords(db, size, progress);
    db.pragma('journal_mode = WAL');
  } finally {
    db.close();
  }
  for (const suffix of ['-wal', '-shm', '-journal']) {
    if (fs.existsSync(file + suffix)) throw new Error(`seeding left ${file + suffix} behind`);
  }
}

// The cached database of `size` seeded records for this schema, made when
// missing. Gives its path and, when it was made now, the seconds that took.
export function seededDatabase({ cacheDir, emptyDB, digest, size, progress }) {
  const file = path.join(cacheDir, `records-v${kSeedFormat}-${digest}-${size}.db`);
  if (fs.existsSync(file)) return { file, seedSeconds: null };
  const began = Date.now();
  const partial = `${file}.partial-${process.pid}`;
  try {
    writeSeed(emptyDB, partial, size, progress);
    fs.renameSync(partial, file);
  } finally {
    for (const suffix of ['', '-wal', '-shm', '-journal'])
      fs.rmSync(partial + suffix, { force: true });
  }
  return { file, seedSeconds: (Date.now() - began) / 1000 };
}

// A workspace under `root` holding a copy of a seeded database.
export function placeWorkspace(seedFile, root) {
  copyDatabase(seedFile, workspaceDB(root));
}

function recordRows(dbFile) {
  const db = new Database(dbFile, { readonly: true });
  try {
    return db.prepare(`SELECT ${kRecordColumns} FROM records ORDER BY workspace, id`).raw().all();
  } finally {
    db.close();
  }
}

// Compares the rows seeded here with the rows sorrel writes for the same
// records when it imports them from a state.json. `importedDB` is the database
// of a workspace that imported records 0 .. size-1; the same records are seeded
// into a copy of `emptyDB`. Gives { records, identical, difference }.
export function compareWithImport({ emptyDB, importedDB, scratchFile, size }) {
  writeSeed(emptyDB, scratchFile, size);
  const seeded = recordRows(scratchFile);
  const imported = recordRows(importedDB);
  let difference = null;
  if (seeded.length !== imported.length) {
    difference = `${seeded.length} rows seeded, ${imported.length} imported`;
  } else {
    for (let i = 0; i < seeded.length && !difference; ++i) {
      const column = seeded[i].findIndex((v, c) => v !== imported[i][c]);
      if (column >= 0) {
        const name = kRecordColumns.split(', ')[column];
        difference =
          `row ${seeded[i][0]}, column ${name}: seeded ${JSON.stringify(seeded[i][column])}, ` +
          `imported ${JSON.stringify(imported[i][column])}`;
      }
    }
  }
  return { records: size, identical: difference === null, difference };
}

// The state.json from which sorrel imports records 0 .. size-1.
export function writeStateFile(root, size) {
  const records = [];
  for (let i = 0; i < size; ++i) records.push(storedRecord(i));
  const dir = path.dirname(workspaceDB(root));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(
    path.join(dir, 'state.json'),
    JSON.stringify({ version: 'bench', workspace: kWorkspace, records }),
  );
}
