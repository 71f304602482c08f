/*
 * Changes rows and reads them back in either form. The methods that add or change values call
 * Flatten() first when the rows are lines, then copy the new bytes with Own(); a new row also
 * records its end in starts_. Views stay valid because kept_ shares ownership of the chunks behind
 * them.
 */
#include "rows.h"

std::string_view Rows::Own(std::string_view v) {
  // With 96 bytes left, a 100-byte value starts a new chunk and the 96 stay unused. A value longer
  // than kChunkBytes gets a chunk of its own size.
  if (!chunk_.bytes || chunk_.bytes->capacity() - chunk_.bytes->size() < v.size()) {
    auto fresh = std::make_shared<std::string>();
    fresh->reserve(std::max(v.size(), kChunkBytes));
    kept_.push_back(fresh);
    chunk_.bytes = std::move(fresh);
  }
  // The chunk never grows past its reserve, so earlier views stay valid.
  std::string& chunk = *chunk_.bytes;
  const std::size_t pos = chunk.size();
  chunk.append(v);
  return {chunk.data() + pos, v.size()};
}

void Rows::push_back(Values row) {
  if (asLines_) Flatten();
  for (std::string_view v : row) values_.push_back(Own(v));
  starts_.push_back(values_.size());
}

void Rows::push_back(const std::vector<std::string>& row) {
  if (asLines_) Flatten();
  for (const std::string& v : row) values_.push_back(Own(v));
  starts_.push_back(values_.size());
}

void Rows::AppendValues(std::size_t i, std::vector<std::string_view>& out) const {
  if (asLines_) {
    AppendValuesAt(LineStart(i), out);
    return;
  }
  // starts_ holds one entry more than there are rows: with {0, 2, 5}, row 1 is values 2 to 4.
  const auto* first = values_.data() + starts_[i];
  out.insert(out.end(), first, values_.data() + starts_[i + 1]);
}

void Rows::HoldLinesOf(std::string_view file) {
  if (!asLines_ && size() == 0) {
    asLines_ = true;
    file_ = file;
  }
}

void Rows::Flatten() {
  // Built aside, since AppendValues() needs lines_ and asLines_ unchanged until the last row is
  // cut.
  std::vector<std::string_view> values;
  std::vector<std::size_t> starts{0};
  starts.reserve(lines_.size() + 1);
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    AppendValues(i, values);
    starts.push_back(values.size());
  }
  values_ = std::move(values);
  starts_ = std::move(starts);
  lines_ = {};
  highStarts_ = {};
  asLines_ = false;
}

void Rows::SetValue(std::size_t row, std::size_t column, std::string_view v) {
  if (asLines_) Flatten();
  values_[starts_[row] + column] = Own(v);
}

void Rows::KeepAlive(std::shared_ptr<const void> bytes) {
  if (!bytes || std::find(kept_.begin(), kept_.end(), bytes) != kept_.end()) return;
  kept_.push_back(std::move(bytes));
}

void Rows::KeepAliveAllOf(const Rows& other) {
  if (&other == this) return;
  for (const auto& k : other.kept_) KeepAlive(k);
}
