#pragma once

#include <string>

namespace qrn::process {

// Starts an installed application.
class SimpleProcess {
public:
    explicit SimpleProcess(std::string path) : path_(std::move(path)) {}
    virtual ~SimpleProcess() = default;

    // Starts the application with `arguments` (shell-quoted words, each preceded by a space).
    // True when it started, and with `wait` when it also exited with status 0. Never throws.
    virtual bool Launch(bool wait, bool unused, const std::string& arguments) = 0;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace qrn::process
