#pragma once

#include <optional>
#include <string>

namespace qrn::cli {

// The table `qrn nodes` prints of a transfer's node statistics (a JSON array of objects, as the
// library writes them or as they were kept on disk): a header line, then one line per node.
// Nothing when the text is not a JSON array. Thread-safe.
std::optional<std::string> NodeStatisticsTable(const std::string& json);

}  // namespace qrn::cli
