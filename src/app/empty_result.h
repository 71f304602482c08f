// Why a result has no rows when the relations joined all have some: the
// first join step that lost every row, the columns it compares, and a sample
// of values before it and in its relation that nearly match ("01" and "1",
// "3.0" and "3", "Anna" and "anna", a value with a tab at its edge). Asked
// for after the output is written, and only when it holds no row, so the
// join itself never pays for it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relation/records.h"

// The warning about the empty result of `db`'s join list, as lines for
// standard error ("FILE:LINE: warning: ..."); `joinLines` holds the line of
// each join-list name. Nothing when the result is not empty, when a warning
// about the file has already said why (a first name that matches nothing,
// no join line), or when a relation has no rows. Never fails: when memory
// runs out, it says nothing.
std::vector<std::string> ExplainEmptyResult(const Relacio& db, std::span<const std::size_t> joinLines,
                                            std::string_view file);
