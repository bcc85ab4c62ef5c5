/*
 * Starts a virtual X server for tests, points DISPLAY at it and takes screenshots of its root
 * window; the server is ended with the object.
 */
#include "qrn/testing/Xvfb.h"

#include <cstdlib>

#include <signal.h>

namespace qrn::testing {

Xvfb::Xvfb() {
    // Xvfb picks a free display itself and writes its number to standard output once it accepts
    // clients.
    process_ = std::make_unique<ChildProcess>(
        "/usr/bin/Xvfb",
        std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten",
                                 "tcp", "-noreset"},
        std::map<std::string, std::string>{}, ChildOutput::ToFiles("", "/dev/null"));
    const std::string& out = process_->Out();
    // The line break shows that the number is complete, so a partly read one is not used.
    process_->ReadUntil([&] { return out.find('\n') != std::string::npos; });
    const std::string number = out.substr(0, out.find('\n'));
    // Without a number display_ stays empty, DISPLAY keeps its old value and Screenshot returns
    // false.
    if (number.empty()) return;
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
    process_->Signal(SIGTERM);
    process_->Wait();
}

bool Xvfb::Screenshot(const std::string& pngPath) const {
    if (display_.empty()) return false;
    ChildProcess import("/usr/bin/import", {"-display", display_, "-window", "root", pngPath}, {},
                        ChildOutput::ToFiles("", "/dev/null"));
    return import.Wait() == 0;
}

}  // namespace qrn::testing
