/*
 * Formats a transfer's status as one line of text and draws it, either rewritten in place on a
 * terminal or as separate lines. Update is rate-limited and may skip a status; Finish draws
 * regardless and closes the line. Both take the mutex and then call Draw, which expects it to be
 * held. BreakLine relies on lineOpen, which Draw sets, to know whether a line feed is still owed.
 */
#include "ProgressLine.h"

#include <algorithm>
#include <cstdio>

#include <sys/ioctl.h>
#include <unistd.h>

namespace qrn::cli {

std::string FormatBytes(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes);
    int unit = 0;
    // The unit is chosen before rounding, so 1048575 bytes stay at 1023.999 KiB and print as
    // 1024.0 KiB. TiB is the last unit; beyond it only the number grows.
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    return text;
}

std::string FormatDuration(std::int32_t seconds) {
    if (seconds < 0) {
        return "--:--";
    }
    char text[32];
    // 3723 seconds give 1 hour, 62 % 60 = 2 minutes and 3 seconds, printed as 1:02:03.
    const int h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0) {
        std::snprintf(text, sizeof(text), "%d:%02d:%02d", h, m, s);
    } else {
        std::snprintf(text, sizeof(text), "%d:%02d", m, s);
    }
    return text;
}

std::string FormatProgress(const TransferStatus& status) {
    if (status.state == TransferState::Initializing ||
        status.state == TransferState::InitializingPaused ||
        status.state == TransferState::Initialized) {
        return "initializing";
    }
    // A total of zero cannot be divided by, so it shows 0 until the state is Completed and then
    // 100. Progress above the total is capped for the percentage, but the byte figure is printed
    // as reported.
    const double percent =
        status.totalBytes == 0
            ? (status.state == TransferState::Completed ? 100.0 : 0.0)
            : 100.0 * static_cast<double>(std::min(status.progressBytes, status.totalBytes)) /
                  static_cast<double>(status.totalBytes);
    char head[32];
    std::snprintf(head, sizeof(head), "%5.1f%%", percent);
    return std::string(head) + "  " + FormatBytes(status.progressBytes) + " / " +
           FormatBytes(status.totalBytes) + "  " + FormatBytes(status.transferRate) + "/s  " +
           FormatDuration(status.secondsRemaining) + " left";
}

ProgressRenderer::ProgressRenderer(std::ostream& out, Mode mode,
                                   std::chrono::milliseconds plainInterval)
    : out(out), mode(mode), plainInterval(plainInterval) {}

void ProgressRenderer::Update(const TransferStatus& status) {
    std::lock_guard lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds interval =
        mode == Mode::Plain ? plainInterval : kTerminalInterval;
    // The first status is drawn at once because drawn is still false; lastDrawn means nothing
    // before that.
    if (drawn && now - lastDrawn < interval) return;
    drawn = true;
    lastDrawn = now;
    Draw(FormatProgress(status));
}

void ProgressRenderer::Finish(const TransferStatus& status) {
    std::lock_guard lock(mutex);
    Draw(FormatProgress(status));
    // Only an in-place line needs ending here: plain mode has already written its line feed and
    // leaves lineOpen false.
    if (lineOpen) {
        out << '\n' << std::flush;
        lineOpen = false;
    }
}

void ProgressRenderer::BreakLine() {
    std::lock_guard lock(mutex);
    if (lineOpen) {
        out << '\n' << std::flush;
        lineOpen = false;
    }
}

void ProgressRenderer::Draw(const std::string& line) {
    if (mode == Mode::Plain) {
        out << line << '\n' << std::flush;
        return;
    }
    std::string shown = line;
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        shown.size() >= size.ws_col) {
        shown.resize(size.ws_col - 1);  // a wrapped line could not be redrawn in place
    }
    // Carriage return, the line, then erase what a longer previous line left behind.
    out << '\r' << shown << "\x1b[K" << std::flush;
    lineOpen = true;
}

ProgressRenderer::Mode ModeOfStandardOutput() {
    return isatty(STDOUT_FILENO) ? ProgressRenderer::Mode::Terminal : ProgressRenderer::Mode::Plain;
}

}  // namespace qrn::cli
