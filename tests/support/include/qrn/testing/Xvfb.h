#pragma once

#include <memory>
#include <string>

#include "qrn/testing/ChildProcess.h"

namespace qrn::testing {

// A virtual X display for tests of windows, started on a free display number and stopped on
// destruction. Display() is empty when Xvfb could not be started.
class Xvfb {
public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& Display() const { return display_; }
    // Saves a screenshot of the whole display as PNG; false when that fails.
    bool Screenshot(const std::string& pngPath) const;

private:
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
};

}  // namespace qrn::testing
