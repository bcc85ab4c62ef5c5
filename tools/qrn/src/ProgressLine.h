#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "qrn/events/TransferStatus.h"

namespace qrn::cli {

// "1.5 MiB", "512 B". Thread-safe.
std::string FormatBytes(std::uint64_t bytes);
// "0:07", "1:02:03"; "--:--" for -1 (unknown). Thread-safe.
std::string FormatDuration(std::int32_t seconds);
// One progress line: percent, bytes done / total, rate and time remaining, as the status
// reports them. Thread-safe.
std::string FormatProgress(const TransferStatus& status);

// Draws progress either as one line redrawn in place (a terminal, at most every
// kTerminalInterval) or as plain lines at most every `plainInterval` (a pipe or file). Every
// operation is thread-safe.
class ProgressRenderer {
public:
    enum class Mode { Terminal, Plain };
    // Faster than the eye follows; the status is polled more often than this.
    static constexpr std::chrono::milliseconds kTerminalInterval{40};

    ProgressRenderer(std::ostream& out, Mode mode,
                     std::chrono::milliseconds plainInterval = std::chrono::seconds(2));

    // Shows the status when the mode's interval has passed since the last line drawn.
    void Update(const TransferStatus& status);
    // Shows the status whatever the interval, and ends the line.
    void Finish(const TransferStatus& status);
    // Ends an in-place line, so that other text starts on a line of its own.
    void BreakLine();

private:
    void Draw(const std::string& line);

    std::mutex mutex;  // guards the stream and the fields below
    std::ostream& out;
    const Mode mode;
    const std::chrono::milliseconds plainInterval;
    bool lineOpen = false;  // an in-place line is on the screen without its line feed
    bool drawn = false;
    std::chrono::steady_clock::time_point lastDrawn;
};

// The mode that fits the standard output: Terminal when it is a terminal.
ProgressRenderer::Mode ModeOfStandardOutput();

}  // namespace qrn::cli
