// Relations, the database of one run, and the stages that fill, join and
// write them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform.h"

class JoinStep;

// The values of a row as views, as the joins and the writer work with them.
using Values = std::span<const std::string_view>;

// The string without its leading and trailing blanks; a string of blanks only
// comes back as it is.
inline std::string_view CutWS(std::string_view s) {
  std::size_t start = 0, end = s.size();
  while (start < end && s[start] == ' ') ++start;
  if (start == end) return s;
  while (s[end - 1] == ' ') --end;
  return s.substr(start, end - start);
}

// The rows of one relation. A loaded relation keeps each row as the position
// of its tuple line in the relation file's bytes and cuts the values out when
// they are read, which costs a few bytes a row. Rows built or changed here
// are held flat instead: the values of all rows in one array, each a view of
// bytes that the rows keep alive. The bytes behind a view never change, so
// copies behave as deep copies.
class Rows {
 public:
  // One row: its values, each cut at the commas of its line and trimmed (a
  // comma ends a value; what follows the last comma is a value only when it
  // is not empty), or taken from the flat array.
  class Row {
   public:
    class iterator {
     public:
      using value_type = std::string_view;
      using reference = std::string_view;
      using pointer = void;
      using difference_type = std::ptrdiff_t;
      using iterator_category = std::forward_iterator_tag;

      iterator() = default;
      explicit iterator(const std::string_view* v) : v_(v), flat_(true) {}
      iterator(const char* p, const char* e) : p_(p), end_(e) { FindComma(); }

      std::string_view operator*() const {
        return flat_ ? *v_ : CutWS({p_, static_cast<std::size_t>(c_ - p_)});
      }
      iterator& operator++() {
        if (flat_) {
          ++v_;
        } else {
          p_ = c_ == end_ ? end_ : c_ + 1;
          FindComma();
        }
        return *this;
      }
      iterator operator++(int) {
        iterator r = *this;
        ++*this;
        return r;
      }
      bool operator==(const iterator& o) const { return flat_ ? v_ == o.v_ : p_ == o.p_; }

     private:
      void FindComma() {
        if (p_ == end_) return;
        const void* c = std::memchr(p_, ',', static_cast<std::size_t>(end_ - p_));
        c_ = c ? static_cast<const char*>(c) : end_;
      }
      const std::string_view* v_ = nullptr;
      const char* p_ = nullptr;
      const char* end_ = nullptr;
      const char* c_ = nullptr;
      bool flat_ = false;
    };

    explicit Row(Values e) : v_(e.data()), n_(e.size()), flat_(true) {}
    explicit Row(std::string_view line) : p_(line.data()), n_(line.size()) {}

    iterator begin() const { return flat_ ? iterator(v_) : iterator(p_, p_ + n_); }
    iterator end() const { return flat_ ? iterator(v_ + n_) : iterator(p_ + n_, p_ + n_); }
    std::size_t size() const {
      if (flat_) return n_;
      std::size_t n = 0;
      for (auto it = begin(); it != end(); ++it) ++n;
      return n;
    }
    std::string_view operator[](std::size_t k) const {
      if (flat_) return v_[k];
      auto it = begin();
      while (k-- > 0) ++it;
      return *it;
    }
    // Appends the values to `out`.
    void AppendValues(std::vector<std::string_view>& out) const {
      if (flat_)
        out.insert(out.end(), v_, v_ + n_);
      else
        for (auto it = begin(); it != end(); ++it) out.push_back(*it);
    }

   private:
    const std::string_view* v_ = nullptr;
    const char* p_ = nullptr;
    std::size_t n_ = 0;
    bool flat_ = false;
  };

  std::size_t size() const { return asLines_ ? lines_.size() : starts_.size() - 1; }
  bool empty() const { return size() == 0; }
  Row operator[](std::size_t i) const {
    if (!asLines_) return Row(Values(values_.data() + starts_[i], starts_[i + 1] - starts_[i]));
    // The line runs to its line feed, or to the end of the file; a carriage
    // return before the line feed belongs to the line end.
    const std::uint64_t pos = LineStart(i);
    const char* p = file_.data() + pos;
    const std::size_t remaining = file_.size() - pos;
    const void* lf = std::memchr(p, '\n', remaining);
    std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : remaining;
    if (lf && n > 0 && p[n - 1] == '\r') --n;
    return Row(std::string_view(p, n));
  }

  // Rows held as lines: where row i's line starts (0 for flat rows), and its
  // values cut from the line that starts at `pos`.
  bool HeldAsLines() const { return asLines_; }
  std::uint64_t LineStart(std::size_t i) const {
    if (!asLines_) return 0;
    if (highStarts_.empty()) return lines_[i];
    const auto high = static_cast<std::uint64_t>(std::upper_bound(highStarts_.begin(), highStarts_.end(), i) - highStarts_.begin());
    return high << 32 | lines_[i];
  }
  void AppendValuesAt(std::uint64_t pos, std::vector<std::string_view>& out) const;
  void PrefetchLineAt(std::uint64_t pos) const {
    if (asLines_) __builtin_prefetch(file_.data() + pos);
  }
  // Ask the processor ahead for where row i's line is, and for the line.
  void PrefetchLinePosition(std::size_t i) const {
    if (asLines_) __builtin_prefetch(lines_.data() + i);
  }
  void PrefetchRowLine(std::size_t i) const {
    if (asLines_) __builtin_prefetch(file_.data() + LineStart(i));
  }
  // Appends the values of row i to `out`, cutting a stored line in one pass.
  void AppendValues(std::size_t i, std::vector<std::string_view>& out) const;

  // Appends a row, copying its values into storage of these rows.
  void push_back(std::initializer_list<std::string_view> row) { push_back(Values(row.begin(), row.size())); }
  void push_back(Values row);
  void push_back(const std::vector<std::string>& row);
  // Appends a row of views whose bytes KeepAlive() keeps alive; nothing is copied.
  void AppendViews(Values row) {
    if (asLines_) Flatten();
    values_.insert(values_.end(), row.begin(), row.end());
    starts_.push_back(values_.size());
  }
  void AppendViews(const Row& row) {
    if (asLines_) Flatten();
    row.AppendValues(values_);
    starts_.push_back(values_.size());
  }
  // Rows that are tuple lines of `file`, which KeepAlive() keeps alive; AddLine()
  // appends the line that starts at byte `pos`.
  void HoldLinesOf(std::string_view file) {
    if (!asLines_ && size() == 0) {
      asLines_ = true;
      file_ = file;
    }
  }
  void AddLine(std::uint64_t pos) {
    while (highStarts_.size() < (pos >> 32)) highStarts_.push_back(lines_.size());
    lines_.push_back(static_cast<std::uint32_t>(pos));
  }

  // Keeps `keep` alive as long as these rows or a copy of them live.
  void KeepAlive(std::shared_ptr<const void> keep);
  // Keeps alive everything that `other` keeps alive.
  void KeepAliveAllOf(const Rows& other);
  // Replaces one value with a copy of `v`.
  void SetValue(std::size_t row, std::size_t column, std::string_view v);

  friend bool operator==(const Rows& a, const Rows& b);

 private:
  std::string_view Own(std::string_view v);
  // Turns rows held as lines into flat rows, before a change.
  void Flatten();

  // The chunk that Own() appends to. A copy of the rows starts a chunk of its
  // own, so two copies never write into the same storage.
  struct Chunk {
    std::shared_ptr<std::string> p;
    Chunk() = default;
    Chunk(const Chunk&) {}
    Chunk& operator=(const Chunk&) {
      p.reset();
      return *this;
    }
    Chunk(Chunk&&) = default;
    Chunk& operator=(Chunk&&) = default;
  };

  bool asLines_ = false;
  std::string_view file_;
  // Where each line starts, in four bytes a row: the lower half of the
  // position, and in highStarts_ the first row whose position passes each further
  // 4 GiB of the file (positions only grow from row to row).
  platform::BigVector<std::uint32_t> lines_;
  std::vector<std::size_t> highStarts_;
  std::vector<std::string_view> values_;
  std::vector<std::size_t> starts_{0};
  std::vector<std::shared_ptr<const void>> kept_;
  Chunk chunk_;
};

// One relation: its name, its rows and its column names.
struct egyrel {
  std::string name;
  Rows rows;
  std::vector<std::string> columns;
};

// The join chain resolved against a database: the columns of the joined
// relation, and a walk that produces its rows one at a time, in order,
// without holding them all. It refers to the database's relations, which
// must outlive it.
class Chain {
 public:
  Chain();
  Chain(Chain&&) noexcept;
  Chain& operator=(Chain&&) noexcept;
  ~Chain();

  const std::string& name() const { return name_; }
  const std::vector<std::string>& columns() const { return columns_; }

  template <class F>
  void Walk(F&& f) {
    WalkWith(
        [](void* ctx, Values row) { (*static_cast<std::remove_reference_t<F>*>(ctx))(row); },
        &f);
  }
  // The rows of the walk, held as a relation of their own.
  egyrel Collect();

 private:
  friend struct Relacio;
  void WalkWith(void (*f)(void*, Values), void* ctx);

  std::string name_;
  std::vector<std::string> columns_;
  const egyrel* first_ = nullptr;
  std::vector<std::unique_ptr<JoinStep>> steps_;
};

// The database of one run.
struct Relacio {
  std::vector<egyrel> relations;
  std::vector<std::string> joinList;
  // The relation file's bytes as read; loaded names and values refer into it.
  std::shared_ptr<const std::string> source;

  // Reads the relation file once and loads it. False when it cannot be opened
  // or read to its end; nothing is loaded then.
  bool Feltolt(const char* path);
  // Loads relations and join lines from the bytes of a relation file.
  void LoadBytes(std::shared_ptr<const std::string> bytes);

  // The relations that the join list names, joined from left to right.
  egyrel Join() const;
  // The same, as a walk over the rows (for writing them without holding them).
  Chain ResolveChain() const;
  // The natural join of two relations.
  egyrel join(const egyrel& left, const egyrel& right) const;
};

// Writes the output file: the copy of the relation file's bytes, one added
// empty line, and the joined relation under the name result. The file at
// `output` is replaced only when all of it was written; false otherwise.
bool Fileba(std::string_view source, const char* output, const egyrel& result);
bool Fileba(std::string_view source, const char* output, Chain& result);
