#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace qrn::detail {

using boost::property_tree::ptree;

// The first child named `name` in document order, or null. Names are compared exactly (no path
// splitting at dots).
const ptree* FindChild(const ptree& tree, const std::string& name);

// The text of the first child named `name`; throws ManifestParseException ("<name> missing",
// after `context` when given) when there is none.
const std::string& RequiredText(const ptree& tree, const std::string& name,
                                const std::string& context = "");

// The text of the first child named `name`, or `fallback` when there is none.
std::string OptionalText(const ptree& tree, const std::string& name, const std::string& fallback);

// An unsigned decimal integer: digits only, no sign, within 64 bits. White space around the
// digits (a pretty-printed document) is allowed, as the stream readers of numbers allow it.
std::optional<std::uint64_t> ParseUnsigned(const std::string& text);

// `text` in double quotes for an error message, control characters and quotes escaped, cut
// after a few hundred characters: documents come from the network.
std::string Quoted(const std::string& text);

}  // namespace qrn::detail
