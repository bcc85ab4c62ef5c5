#pragma once

#include <memory>

namespace qrn {

class SimpleWork;

// Runs one simple work outside any workflow; its status goes only to its complete callbacks.
// Keeps the work alive until it has run. Copyable.
class SimpleWorkRunner {
public:
    explicit SimpleWorkRunner(std::shared_ptr<SimpleWork> work);

    // Execute, then complete callbacks; exceptions are dropped.
    void operator()() const;

private:
    std::shared_ptr<SimpleWork> work_;
};

}  // namespace qrn
