/*
 * Pins the defaults that the two TransferStatus constructors leave in fields they are not given,
 * and which states count as ended. Unknown ids read "?", and an unknown remaining time is -1.
 */
#include "qrn/events/TransferStatus.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

TEST(TransferStatusTest, ErrorConstructorFillsPlaceholders) {
    const TransferStatus s(TransferError::Geofenced);
    EXPECT_EQ(TransferStatus::Uninitialized, "?");
    EXPECT_EQ(s.transferId, "");
    EXPECT_EQ(s.partnerId, "?");
    EXPECT_EQ(s.packageId, "?");
    EXPECT_EQ(s.versionId, "?");
    EXPECT_EQ(s.destPath, "?");
    EXPECT_EQ(s.state, TransferState::Unknown);
    EXPECT_EQ(s.error, TransferError::Geofenced);
    EXPECT_FALSE(s.retryable);
    EXPECT_EQ(s.runPath, "");
    // The counters are unsigned, so a zero sum checks all five at once.
    EXPECT_EQ(
        s.transferredBytes + s.progressBytes + s.verifiedBytes + s.totalBytes + s.transferRate, 0u);
    EXPECT_EQ(s.secondsRemaining, -1);
    // The Unknown state counts as ended, so a status built from just an error is final.
    EXPECT_TRUE(s.IsEnded());
}

// Unlike the error constructor, this one leaves destPath empty rather than "?".
TEST(TransferStatusTest, IdConstructorLeavesDestinationEmpty) {
    const TransferStatus s("t1", TransferState::Transferring);
    EXPECT_EQ(s.transferId, "t1");
    EXPECT_EQ(s.partnerId, "?");
    EXPECT_EQ(s.packageId, "?");
    EXPECT_EQ(s.versionId, "?");
    EXPECT_EQ(s.destPath, "");
    EXPECT_EQ(s.error, TransferError::None);
    EXPECT_EQ(s.secondsRemaining, -1);
    EXPECT_FALSE(s.IsEnded());
}

// Walks the numeric values 0 to 8, so renumbering the states breaks this test.
TEST(TransferStatusTest, EndedStates) {
    for (int v = 0; v <= 8; ++v) {
        const auto state = static_cast<TransferState>(v);
        SCOPED_TRACE(v);
        EXPECT_EQ(IsEndedState(state), v == 0 || v == 6 || v == 7 || v == 8);
    }
}

}  // namespace
}  // namespace qrn
