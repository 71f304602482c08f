// node bench/polars_join.mjs OUT.csv A.csv B.csv [C.csv ...]
//
// Natural join of the CSV files from left to right in Polars (nodejs-polars),
// written to OUT.csv with a header row.  Every column is read as a string
// (inferSchemaLength 0), as reljoin compares values as text.  Each join keeps
// the left frame's order, then the right frame's within a left row
// (maintainOrder 'left_right'): reljoin's own order.  A pair without a shared
// column is joined with a cross join, the same full product.
import pl from 'nodejs-polars';

const [out, ...inputs] = process.argv.slice(2);
if (!out || inputs.length < 2) {
  console.error('usage: node polars_join.mjs OUT.csv A.csv B.csv [C.csv ...]');
  process.exit(2);
}

const read = (path) => pl.readCSV(path, { hasHeader: true, sep: ',', inferSchemaLength: 0 });

let df = read(inputs[0]);
for (let i = 1; i < inputs.length; i++) {
  const right = read(inputs[i]);
  const shared = right.columns.filter((c) => df.columns.includes(c));
  df = shared.length
    ? df.join(right, { on: shared, how: 'inner', maintainOrder: 'left_right' })
    : df.join(right, { how: 'cross', maintainOrder: 'left_right' });
}
df.writeCSV(out, { includeHeader: true });
