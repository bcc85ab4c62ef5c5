// The node statistics a client kept of a transfer's latest run, as `qrn nodes` prints them,
// whatever a broken disk or another local user left in their file. The table may only be made
// or refused (not a JSON array); a table has its header and one line for each node.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "NodeTable.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string json = qrn::fuzz::Text(data, size);
    const auto table = qrn::cli::NodeStatisticsTable(json);
    if (!table) return 0;
    const nlohmann::json nodes = nlohmann::json::parse(json, nullptr, false);
    qrn::fuzz::Check(nodes.is_array());
    const auto objects = std::count_if(nodes.begin(), nodes.end(),
                                       [](const nlohmann::json& node) { return node.is_object(); });
    qrn::fuzz::Check(std::count(table->begin(), table->end(), '\n') == 1 + objects);
    return 0;
}
