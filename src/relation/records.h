// The records that every stage fills, hands on and reads: one relation, and
// the database of one run. The member functions of the database are defined
// by the stages: Feltolt in load.cpp, Join and join in chain.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/function_ref.h"
#include "platform/platform.h"
#include "relation/rows.h"

class Diagnostics;
class Workers;

// Takes the rows of a relation one at a time, in order, as a walk produces them.
using EmitRow = FunctionRef<void(Values)>;

// One relation: its name, its rows and its column names.
struct egyrel {
  std::string name;
  Rows rows;
  std::vector<std::string> columns;
};

// The database of one run: the relation file's relations in file order, and
// the names of all its join lines in file order.
struct Relacio {
  std::vector<egyrel> relations;
  std::vector<std::string> joinList;
  // The relation file's bytes; loaded names and values refer into them, and
  // the writer copies them into the output file.
  std::shared_ptr<const platform::InputBytes> fileBytes;
  std::string_view File() const { return fileBytes ? fileBytes->view() : std::string_view(); }
  // Whether a line of the relation file ends in CR LF, as the loader saw
  // its line ends: the writer's copy then needs no pass of its own to know.
  bool crLf = false;

  // Reads the relation file once and loads it. False when it cannot be opened
  // or read to its end; nothing is loaded then. `diagnostics`, when given,
  // gets the warnings about the file, or why it could not be read.
  // `workers`, when given, share the reading.
  bool Feltolt(const char* path, Diagnostics* diagnostics = nullptr, Workers* workers = nullptr);
  // Loads relations and join lines from the bytes of a relation file. With
  // `letGoBehind`, the pages read are let go behind the reading, a few
  // megabytes at a time: under a memory limit smaller than the file they
  // leave anyway, and pages that the system must find and take out of the
  // mapping itself cost it more.
  void LoadBytes(std::shared_ptr<const platform::InputBytes> bytes, Diagnostics* diagnostics = nullptr,
                 Workers* workers = nullptr, bool letGoBehind = false);
  void LoadBytes(std::string bytes, Diagnostics* diagnostics = nullptr, Workers* workers = nullptr) {
    LoadBytes(std::make_shared<const platform::InputBytes>(std::move(bytes)), diagnostics, workers);
  }

  // The relations that the join list names, joined from left to right.
  egyrel Join() const;
  // The natural join of two relations.
  egyrel join(const egyrel& left, const egyrel& right) const;
};
