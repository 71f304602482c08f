// node bench/duckdb_join.mjs OUT.csv A.csv B.csv [C.csv ...]
//
// Natural join of the CSV files from left to right in DuckDB, written to OUT.csv
// with a header row.  Every column is read as text (all_varchar), as reljoin
// compares values as text.  DuckDB rejects NATURAL JOIN without a shared column,
// so a pair without one is joined with CROSS JOIN, the same full product.
// Joins in SQL associate to the left, as the relations are joined.
import { DuckDBInstance } from '@duckdb/node-api';
import { openSync, readSync, closeSync } from 'node:fs';
import { basename } from 'node:path';

const [out, ...inputs] = process.argv.slice(2);
if (!out || inputs.length < 2) {
  console.error('usage: node duckdb_join.mjs OUT.csv A.csv B.csv [C.csv ...]');
  process.exit(2);
}

const quoteString = (s) => `'${s.replaceAll("'", "''")}'`;
const quoteName = (s) => `"${s.replaceAll('"', '""')}"`;

function headerOf(path) {
  const fd = openSync(path, 'r');
  const buf = Buffer.alloc(64 * 1024);
  const n = readSync(fd, buf, 0, buf.length, 0);
  closeSync(fd);
  const text = buf.subarray(0, n).toString('utf8');
  const end = text.indexOf('\n');
  return (end < 0 ? text : text.slice(0, end)).split(',');
}

const source = (path, i) =>
  `read_csv(${quoteString(path)}, header = true, delim = ',', quote = '"', all_varchar = true) AS ${quoteName('r' + i)}`;

let seen = new Set(headerOf(inputs[0]));
let from = source(inputs[0], 0);
for (let i = 1; i < inputs.length; i++) {
  const cols = headerOf(inputs[i]);
  const shared = cols.some((c) => seen.has(c));
  from = `${from} ${shared ? 'NATURAL JOIN' : 'CROSS JOIN'} ${source(inputs[i], i)}`;
  cols.forEach((c) => seen.add(c));
}

const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
await conn.run(`COPY (SELECT * FROM ${from}) TO ${quoteString(out)} (FORMAT csv, HEADER true)`);
if (process.env.DUCKDB_JOIN_VERBOSE) console.error(`${basename(out)}: ${from}`);
