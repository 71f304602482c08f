// The loader: the relation file's relations and join lines into the database.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"
#include "records.h"
#include "text.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kJoinLineStart = "join(";

// Between relations only a line that ends in ")" counts; the rest is skipped.
bool EndsInParen(std::string_view line) { return !line.empty() && line.back() == ')'; }

// The names of a join line, in line order: every "," and ")" after "join("
// ends one, the final ")" too.
void AppendJoinNames(std::string_view line, std::vector<std::string>& joinList) {
  std::vector<std::string_view> names;
  const std::string_view listed = line.substr(kJoinLineStart.size());
  CutPieces<Separators::kCommaAndParen>(listed.data(), listed.data() + listed.size(), names);
  joinList.insert(joinList.end(), names.begin(), names.end());
}

// A relation with the name and column names of a header line: the name runs
// to the first "(", the columns from there to just before the final ")".
egyrel FromHeaderLine(std::string_view line) {
  egyrel rel;
  const std::size_t paren = line.find('(');
  std::size_t columnsStart = 0;
  if (paren != std::string_view::npos) {
    rel.name = CutWS(line.substr(0, paren));
    columnsStart = paren + 1;
  }
  std::vector<std::string_view> columns;
  CutValues(line.substr(columnsStart, line.size() - 1 - columnsStart), columns);
  rel.columns.assign(columns.begin(), columns.end());
  return rel;
}

}  // namespace

bool Relacio::Feltolt(const char* path) {
  auto bytes = std::make_shared<std::string>();
  if (!platform::ReadWholeFile(path, *bytes)) return false;
  LoadBytes(std::move(bytes));
  return true;
}

void Relacio::LoadBytes(std::shared_ptr<const std::string> bytes) {
  fileBytes = std::move(bytes);
  const std::string_view file = *fileBytes;
  // A byte order mark that an editor put before the first line is no part of
  // its name or values; the copy in the output keeps it.
  std::string_view lines = file;
  if (lines.starts_with(kByteOrderMark)) lines.remove_prefix(kByteOrderMark.size());

  LineReader reader(lines);
  std::string_view line;
  while (reader.Next(line)) {
    if (!EndsInParen(line)) continue;
    if (line.starts_with(kJoinLineStart)) {
      AppendJoinNames(line, joinList);
      continue;
    }
    egyrel rel = FromHeaderLine(line);
    // Tuple lines are kept as where they start; their values are cut out
    // when they are read. The relation block ends at an empty line.
    rel.rows.KeepAlive(fileBytes);
    rel.rows.HoldLinesOf(file);
    while (reader.Next(line) && !line.empty()) rel.rows.AddLine(static_cast<std::uint64_t>(line.data() - file.data()));
    relations.push_back(std::move(rel));
  }
}
