#include "NodeTable.h"

#include <charconv>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "ProgressLine.h"

namespace qrn::cli {
namespace {

// A count the statistics carry as text (or as a number); 0 when missing or not a count.
std::uint64_t NumberOf(const nlohmann::json& node, const std::string& key) {
    const auto value = node.find(key);
    if (value == node.end()) return 0;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (!value->is_string()) return 0;
    const std::string& text = value->get_ref<const std::string&>();
    std::uint64_t number = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, number);
    return error == std::errc() && stop == end ? number : 0;
}

// The node's name as one line of a terminal: a control character (a line end, an escape
// sequence) from a hostile list or a damaged file shows as '?'.
std::string Printable(std::string name) {
    for (char& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = '?';
    }
    return name;
}

}  // namespace

std::optional<std::string> NodeStatisticsTable(const std::string& json) {
    const nlohmann::json nodes = nlohmann::json::parse(json, nullptr, false);
    if (!nodes.is_array()) return std::nullopt;
    std::string table;
    char line[256];
    std::snprintf(line, sizeof(line), "%-28s %9s %7s %12s %14s %14s\n", "NODE", "REQUESTS",
                  "ERRORS", "BYTES", "AVERAGE SPEED", "DEVIATION");
    table += line;
    for (const nlohmann::json& node : nodes) {
        if (!node.is_object()) continue;
        const auto name = node.find("Node");
        std::string host = Printable(
            name != node.end() && name->is_string() ? name->get<std::string>() : std::string("?"));
        // Padded here rather than by the format, whose buffer would cut a long name and the
        // line's end with it.
        if (host.size() < 28) host.resize(28, ' ');
        table += host;
        std::snprintf(line, sizeof(line), " %9llu %7llu %12s %14s %14s\n",
                      static_cast<unsigned long long>(NumberOf(node, "Requests")),
                      static_cast<unsigned long long>(NumberOf(node, "Errors")),
                      FormatBytes(NumberOf(node, "Bytes")).c_str(),
                      (FormatBytes(NumberOf(node, "Average Request Speed")) + "/s").c_str(),
                      (FormatBytes(NumberOf(node, "Standard Deviation")) + "/s").c_str());
        table += line;
    }
    return table;
}

}  // namespace qrn::cli
