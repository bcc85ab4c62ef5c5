#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qrn/process/SimpleProcess.h"

namespace qrn::process::posix {

// Starts the executable of an application bundle as a new, detached process. The argument
// string is split back into words by the quoting rules of Shell::Escape; no shell runs.
class SimpleProcessImpl : public SimpleProcess {
public:
    using SimpleProcess::SimpleProcess;

    bool Launch(bool wait, bool unused, const std::string& arguments) override;

    // The words of a POSIX-shell-quoted text: blanks separate, single quotes keep everything
    // literally, a backslash outside quotes keeps the next character. nullopt when a quote is
    // left open.
    static std::optional<std::vector<std::string>> SplitArguments(const std::string& text);
};

}  // namespace qrn::process::posix
