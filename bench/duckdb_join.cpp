// duckdb_join [--threads N] OUT.csv A.csv B.csv [C.csv ...]
// duckdb_join --version
//
// The same natural join as duckdb_join.mjs, through DuckDB's C API in
// libduckdb.so, so that no interpreter's start-up counts in the time: the CSV
// files joined from left to right, every column read as text (all_varchar, as
// reljoin compares values as text), a pair without a shared column joined with
// CROSS JOIN (DuckDB rejects NATURAL JOIN without one), and the result written
// to OUT.csv with a header row.  Without --threads DuckDB uses every hardware
// thread; --threads N runs SET threads = N before the join.
// DUCKDB_JOIN_VERBOSE=1 prints the library version and the FROM clause.
//
// The npm package that ships the library (@duckdb/node-bindings-linux-x64) has
// no header, so the few entry points used here are declared below.  They are
// part of the C API that DuckDB keeps stable across its 1.x releases.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
// Opaque handles: the library hands out and takes back pointers to its own objects.
struct DuckDbDatabase;
struct DuckDbConnection;
// duckdb_result is six 8-byte fields (48 bytes) in 1.x; the space to spare keeps
// a longer layout from writing past it.  Only the library reads or writes it.
struct alignas(8) DuckDbResult {
  unsigned char bytes[256];
};
using DuckDbState = int;  // the C enum duckdb_state: 0 is success
constexpr DuckDbState kDuckDbSuccess = 0;

const char* duckdb_library_version();
DuckDbState duckdb_open(const char* path, DuckDbDatabase** outDatabase);
void duckdb_close(DuckDbDatabase** database);
DuckDbState duckdb_connect(DuckDbDatabase* database, DuckDbConnection** outConnection);
void duckdb_disconnect(DuckDbConnection** connection);
DuckDbState duckdb_query(DuckDbConnection* connection, const char* query, DuckDbResult* outResult);
const char* duckdb_result_error(DuckDbResult* result);
void duckdb_destroy_result(DuckDbResult* result);
}

namespace {

std::string Quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  out += quote;
  return out;
}

std::string QuoteString(std::string_view text) { return Quoted(text, '\''); }
std::string QuoteName(std::string_view text) { return Quoted(text, '"'); }

// The column names in the first line of a CSV file, split at every comma as
// the Node peer does (the generated headers hold no quotes).
std::vector<std::string> HeaderOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> columns;
  std::size_t start = 0;
  for (std::size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1) {
    columns.push_back(line.substr(start, comma - start));
  }
  columns.push_back(line.substr(start));
  return columns;
}

std::string Source(const std::string& path, std::size_t i) {
  std::string source = "read_csv(";
  source += QuoteString(path);
  source += ", header = true, delim = ',', quote = '\"', all_varchar = true) AS ";
  source += QuoteName(std::string(1, 'r').append(std::to_string(i)));
  return source;
}

// Joins in SQL associate to the left, as the relations are joined.
std::string FromClause(const std::vector<std::string>& inputs) {
  std::vector<std::string> first = HeaderOf(inputs[0]);
  std::set<std::string> seen(first.begin(), first.end());
  std::string from = Source(inputs[0], 0);
  for (std::size_t i = 1; i < inputs.size(); ++i) {
    std::vector<std::string> columns = HeaderOf(inputs[i]);
    bool shared = false;
    for (const std::string& column : columns) shared = shared || seen.count(column) != 0;
    seen.insert(columns.begin(), columns.end());
    from += shared ? " NATURAL JOIN " : " CROSS JOIN ";
    from += Source(inputs[i], i);
  }
  return from;
}

// Runs one statement; on failure prints DuckDB's message and returns false.
bool Execute(DuckDbConnection* connection, const std::string& sql) {
  DuckDbResult result{};
  bool ok = duckdb_query(connection, sql.c_str(), &result) == kDuckDbSuccess;
  if (!ok) {
    const char* error = duckdb_result_error(&result);
    std::fprintf(stderr, "duckdb_join: %s\n", error != nullptr ? error : "query failed");
  }
  duckdb_destroy_result(&result);
  return ok;
}

int Usage() {
  std::fprintf(stderr, "usage: duckdb_join [--threads N] OUT.csv A.csv B.csv [C.csv ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::printf("DuckDB %s (C API)\n", duckdb_library_version());
    return 0;
  }
  std::string threads;
  if (args.size() >= 2 && args[0] == "--threads") {
    threads = args[1];
    args.erase(args.begin(), args.begin() + 2);
    if (threads.empty() || threads.find_first_not_of("0123456789") != std::string::npos ||
        std::atol(threads.c_str()) < 1) {
      return Usage();
    }
  }
  if (args.size() < 3) return Usage();
  const std::string out = args[0];
  const std::vector<std::string> inputs(args.begin() + 1, args.end());
  const std::string from = FromClause(inputs);
  if (std::getenv("DUCKDB_JOIN_VERBOSE") != nullptr) {
    std::fprintf(stderr, "duckdb %s, threads %s\n%s: %s\n", duckdb_library_version(),
                 threads.empty() ? "default" : threads.c_str(), out.c_str(), from.c_str());
  }

  DuckDbDatabase* database = nullptr;
  if (duckdb_open(nullptr, &database) != kDuckDbSuccess) {
    std::fprintf(stderr, "duckdb_join: cannot open an in-memory database\n");
    return 1;
  }
  DuckDbConnection* connection = nullptr;
  bool ok = duckdb_connect(database, &connection) == kDuckDbSuccess;
  if (!ok) std::fprintf(stderr, "duckdb_join: cannot connect\n");
  if (ok && !threads.empty()) ok = Execute(connection, "SET threads = " + threads);
  if (ok)
    ok = Execute(connection, "COPY (SELECT * FROM " + from + ") TO " + QuoteString(out) + " (FORMAT csv, HEADER true)");
  duckdb_disconnect(&connection);
  duckdb_close(&database);
  return ok ? 0 : 1;
}
