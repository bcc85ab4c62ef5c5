/*
 * Test doubles for the two places a response body can go: write callbacks and bounded data. One
 * callback collects the body and shares it with a waiting thread under a mutex, another answers
 * with a status chosen by the test, and the in-memory window enforces its bounds by throwing.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>

#include "qrn/file/BoundedData.h"
#include "qrn/file/Exception.h"
#include "qrn/http/WriteCallback.h"
#include "qrn/testing/Files.h"

namespace qrn::http::testing {

using qrn::testing::Pattern;

// Collects the body and lets another thread wait for the first bytes.
class RecordingWriter : public WriteCallback {
public:
    Status Write(const void* bytes, std::size_t count) override {
        std::lock_guard lock(mutex_);
        body_.append(static_cast<const char*>(bytes), count);
        arrived_.notify_all();
        return Status(State::Succeeded, count);
    }
    // Blocks without a timeout until the body is non-empty. A write of zero bytes notifies too,
    // but the predicate keeps the waiter asleep.
    void WaitForBytes() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return !body_.empty(); });
    }
    std::string Body() {
        std::lock_guard lock(mutex_);
        return body_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::string body_;
};

// Answers every write with a fixed status: a short count or a failure state.
class FailingWriter : public WriteCallback {
public:
    FailingWriter(State state, std::size_t accept) : state_(state), accept_(accept) {}
    Status Write(const void*, std::size_t count) override {
        // Capped so that the status never reports more than was offered: with accept_ 10, a write
        // of 4 reports 4.
        Status status(state_, std::min(accept_, count));
        status.errorSummary = summary;
        return status;
    }
    std::string summary;

private:
    State state_;
    std::size_t accept_;
};

// A bounded window over a string, enough to drive BoundedDataWriter.
class StringData : public file::BoundedData {
public:
    // Both bounds are inclusive: 10 to 19 holds 10 bytes, stored from index 0.
    StringData(std::uint64_t lower, std::uint64_t upper)
        : BoundedData(lower, upper), bytes_(upper - lower + 1, '\0'), position_(lower) {}
    std::uint64_t GetPointer() override { return position_; }
    void SetPointer(std::uint64_t position) override {
        // One past the upper bound is allowed, as a full window leaves the position there.
        if (position < lower_ || position > upper_ + 1) throw file::OutOfBoundsException();
        position_ = position;
    }
    std::size_t Read(Block&, std::size_t) override { return 0; }
    std::size_t Write(const void* bytes, std::size_t count) override {
        // Without this return, count - 1 would wrap at position 0 and an empty write would throw.
        if (count == 0) return 0;
        // Checked before copying, so a write is stored whole or not at all. In a window 10 to 19
        // at position 15, 5 bytes fit and 6 throw.
        if (position_ + count - 1 > upper_) throw file::OutOfBoundsException();
        std::memcpy(bytes_.data() + (position_ - lower_), bytes, count);
        position_ += count;
        return count;
    }
    const std::string& Bytes() const { return bytes_; }

private:
    std::string bytes_;
    std::uint64_t position_;
};

}  // namespace qrn::http::testing
