// What a run has to tell its user besides the message on standard output:
// warnings about the relation file, and why a file could not be read or
// written. The stages note them here; the run sequence prints them on
// standard error. A few warnings of each kind are kept, the rest only
// counted, so that a file of a million ragged rows gives a few lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "platform/platform.h"

// The kinds of warning about a relation file.
enum class Warning {
  kEncoding,          // the file looks like UTF-16, or its lines end in CR alone
  kLineNotRead,       // a line between relations that looks like a header or join line and is not read as one
  kLineReadAsRow,     // a line inside a relation that looks as if it should have ended the relation
  kRowNotRead,        // a row skipped between relations, right after the empty line that ended its relation
  kRowWidth,          // rows with fewer or more values than their relation has columns
  kRelationAgain,     // a relation name that an earlier header line has already defined
  kColumnAgain,       // a column name repeated in one header line
  kTabAtEdge,         // a name or value that begins or ends with a tab
  kJoinNameUnknown,   // a join name that matches no relation
  kNoSharedColumn,    // a join without a shared column name, where names differ in case only
  kNoJoinLine,        // a file without any join line
  kJoinLinesChained,  // a join line after the first, which goes on the one chain
  kNoRelation,        // a file without any relation
  kEmptyResult,       // after the join: which step lost every row
};
inline constexpr std::size_t kWarningKinds = 14;

// A name or value as a warning shows it: in quotes, cut short, and bytes
// that would not show (tabs, CR, other control bytes) written as escapes.
std::string Quoted(std::string_view s);

// Names as a warning lists them: the first few quoted, then how many more
// ("\"a\", \"b\", \"c\", \"d\" and 2 more"); "no columns" for none.
std::string NameList(std::span<const std::string_view> names);

class Diagnostics {
 public:
  // Lines count from 1. A warning about the file as a whole carries no line
  // number and is shown before or after those about lines.
  static constexpr std::size_t kFileStart = 0;
  static constexpr std::size_t kFileEnd = SIZE_MAX;
  // Warnings of one kind shown at most; the rest are counted in one line.
  static constexpr std::size_t kShownPerKind = 3;

  // Notes a warning about line `line`; `text` is asked for only when the
  // warning will be shown.
  void Warn(Warning kind, std::size_t line, FunctionRef<std::string()> text);
  // Whether another warning of this kind would be shown.
  bool Shows(Warning kind) const { return noted_[Index(kind)] < kShownPerKind; }
  std::size_t Noted(Warning kind) const { return noted_[Index(kind)]; }
  // Every warning noted, shown or not.
  std::size_t Warnings() const;

  // The warnings about the relation file `file`, in line order, each as
  // "FILE:LINE: warning: TEXT"; then, for each kind with more than were
  // shown, one line with the count of the rest.
  std::vector<std::string> Report(std::string_view file) const;

  // Why the run failed, when a stage could not read or write a file.
  platform::Failure failure;
  // The line of each name of the join list, for what is told after the join.
  std::vector<std::size_t> joinLines;

 private:
  static std::size_t Index(Warning kind) { return static_cast<std::size_t>(kind); }

  struct Shown {
    std::size_t line;
    Warning kind;
    std::string text;
  };
  std::vector<Shown> shown_;
  std::array<std::size_t, kWarningKinds> noted_{};
};
