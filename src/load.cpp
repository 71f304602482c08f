// The loader: the relation file's relations and join lines into the database.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics.h"
#include "load_warnings.h"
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
void CutJoinNames(std::string_view line, std::vector<std::string_view>& names) {
  const std::string_view listed = line.substr(kJoinLineStart.size());
  CutPieces<Separators::kCommaAndParen>(listed.data(), listed.data() + listed.size(), names);
}

// The name and column names of a header line: the name runs to the first
// "(", the columns from there to just before the final ")".
std::string_view CutHeaderLine(std::string_view line, std::vector<std::string_view>& columns) {
  const std::size_t paren = line.find('(');
  std::string_view name;
  std::size_t columnsStart = 0;
  if (paren != std::string_view::npos) {
    name = CutWS(line.substr(0, paren));
    columnsStart = paren + 1;
  }
  CutValues(line.substr(columnsStart, line.size() - 1 - columnsStart), columns);
  return name;
}

}  // namespace

bool Relacio::Feltolt(const char* path, Diagnostics* diagnostics) {
  auto bytes = platform::InputBytes::Open(path, diagnostics ? &diagnostics->failure : nullptr);
  if (!bytes) return false;
  LoadBytes(std::move(bytes), diagnostics);
  return true;
}

void Relacio::LoadBytes(std::shared_ptr<const platform::InputBytes> bytes, Diagnostics* diagnostics) {
  fileBytes = std::move(bytes);
  const std::string_view file = File();
  Diagnostics unheard;
  LoadWarnings warnings(diagnostics ? *diagnostics : unheard);
  // A byte order mark that an editor put before the first line is no part of
  // its name or values; the copy in the output keeps it.
  std::string_view lines = file;
  if (lines.starts_with(kByteOrderMark)) lines.remove_prefix(kByteOrderMark.size());
  warnings.File(lines);

  const std::size_t relationsBefore = relations.size();
  LineReader reader(lines);
  std::string_view line;
  std::vector<std::string_view> pieces;
  while (reader.Next(line)) {
    if (!EndsInParen(line)) {
      if (!line.empty()) warnings.SkippedLine(reader.Number(), line);
      continue;
    }
    pieces.clear();
    if (line.starts_with(kJoinLineStart)) {
      CutJoinNames(line, pieces);
      warnings.JoinLine(reader.Number(), pieces);
      joinList.insert(joinList.end(), pieces.begin(), pieces.end());
      continue;
    }
    egyrel rel;
    const std::string_view name = CutHeaderLine(line, pieces);
    warnings.HeaderLine(reader.Number(), name, pieces);
    rel.name = name;
    rel.columns.assign(pieces.begin(), pieces.end());
    // Tuple lines are kept as where they start; their values are cut out
    // when they are read. The relation block ends at an empty line.
    rel.rows.KeepAlive(fileBytes);
    rel.rows.HoldLinesOf(file);
    LineShape shape;
    while (reader.Next(line, shape) && !line.empty()) {
      rel.rows.AddLine(static_cast<std::uint64_t>(line.data() - file.data()));
      if (warnings.RowNeedsLook(line, shape)) [[unlikely]]
        warnings.Row(reader, line, shape);
    }
    warnings.EndOfRows();
    relations.push_back(std::move(rel));
  }
  warnings.EndOfFile(std::span<const egyrel>(relations).subspan(relationsBefore));
}
