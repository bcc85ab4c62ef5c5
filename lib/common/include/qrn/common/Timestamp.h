#pragma once

#include <chrono>
#include <cstdint>

namespace qrn {

// A duration in whole milliseconds.
class Timespan {
public:
    Timespan() = default;
    explicit Timespan(unsigned long milliseconds) : milliseconds_(milliseconds) {}

    std::uint64_t Milliseconds() const { return milliseconds_; }
    double Seconds() const { return static_cast<double>(milliseconds_) / 1000.0; }

    bool operator==(const Timespan&) const = default;
    auto operator<=>(const Timespan&) const = default;

private:
    std::uint64_t milliseconds_ = 0;
};

// A monotonic clock reading; only meaningful relative to another reading.
class Timestamp {
public:
    using Clock = std::chrono::steady_clock;

    Timestamp() = default;
    explicit Timestamp(Clock::time_point point) : point_(point) {}

    static Timestamp Now() { return Timestamp(Clock::now()); }

    // Whole milliseconds between the readings, truncated toward zero. A negative difference wraps
    // like the unsigned count it is stored in.
    Timespan operator-(const Timestamp& earlier) const {
        const std::int64_t nanoseconds =
            std::chrono::duration_cast<std::chrono::nanoseconds>(point_ - earlier.point_).count();
        return Timespan(static_cast<unsigned long>(nanoseconds / 1000000));
    }

    Clock::time_point TimePoint() const { return point_; }

    bool operator==(const Timestamp&) const = default;
    auto operator<=>(const Timestamp&) const = default;

private:
    Clock::time_point point_{};
};

}  // namespace qrn
