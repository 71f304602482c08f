// The workloads of join lists written in a good and in a bad order: the same
// relations, once in an order where each relation shares a column with those
// before it, once in an order whose early steps pair rows that a later
// relation filters away.  Also a relation named twice, one named many times,
// and a cycle of three relations.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace gen {

// The names of the workloads below, in the order "order" generates them.
const std::vector<std::string_view>& order_workloads();

// Writes the workload `name` (one of order_workloads()) into `dir`.
void order_workload(std::string_view name, const std::filesystem::path& dir, double scale);

}  // namespace gen
