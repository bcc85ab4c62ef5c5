/*
 * Checks the data that a finished work attaches to its status: how an HTTP state becomes a work
 * result and a transfer error, and how failures are written as summaries and property trees. It
 * also checks that a chunk gives back its counted progress. Requests and chunks are made by hand
 * with invented figures, so no node or file takes part. Summaries are compared literally, which
 * makes the order and format of their fields part of what is tested.
 */
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include "WorksFixture.h"
#include "detail/HttpTransferStatusData.h"
#include "detail/TransferSharedFileData.h"
#include "detail/TransferSharedMapData.h"
#include "detail/VerifyChunkWork.h"

namespace qrn {
namespace {

using testing::CountingProgress;

// Result and error answer different questions: whether another attempt makes sense, and what is
// reported. An aborted request, for example, is Interrupted but carries no error.
struct HttpCase {
    http::State state;
    WorkResult result;
    TransferError error;
};

TEST(HttpTransferStatusDataTest, MapsEveryRequestStateToResultAndError) {
    // Failures that another node or a later attempt may get past are retryable, a 4xx answer
    // included, as another node may have the file. Failures on this side, such as a failed write
    // or lack of memory, are final. The first two states are internal errors, because a finished
    // request should be in neither.
    const std::vector<HttpCase> cases = {
        {http::State::NotStarted, WorkResult::Error, TransferError::Internal},
        {http::State::Running, WorkResult::Error, TransferError::Internal},
        {http::State::Succeeded, WorkResult::Success, TransferError::None},
        {http::State::Aborted, WorkResult::Interrupted, TransferError::None},
        {http::State::BadRequest, WorkResult::RetryableError, TransferError::Unexpected},
        {http::State::NameNotResolved, WorkResult::RetryableError, TransferError::ConnectionFailed},
        {http::State::ConnectionFailed, WorkResult::RetryableError,
         TransferError::ConnectionFailed},
        {http::State::HttpClientError, WorkResult::RetryableError,
         TransferError::PackageUnavailable},
        {http::State::HttpServerError, WorkResult::RetryableError, TransferError::ConnectionFailed},
        {http::State::ConnectionBroken, WorkResult::RetryableError,
         TransferError::ConnectionFailed},
        {http::State::WriteFailed, WorkResult::Error, TransferError::WriteFailed},
        {http::State::DataOutOfRange, WorkResult::RetryableError,
         TransferError::PackageUnavailable},
        {http::State::TimedOut, WorkResult::RetryableError, TransferError::ConnectionFailed},
        {http::State::OutOfMemory, WorkResult::Error, TransferError::OutOfMemory},
        {http::State::OtherFailure, WorkResult::RetryableError, TransferError::Unexpected},
        // Final: every node and every attempt would meet the same refusal.
        {http::State::TlsFailure, WorkResult::Error, TransferError::SecureConnectionFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(HttpTransferStatusData::ToWorkResult(c.state), c.result);
        http::Status status(c.state, 0);
        // Without the handshake flag, the overload for a full status has to agree with the one for
        // the bare state.
        EXPECT_EQ(HttpTransferStatusData::ToWorkResult(status), c.result);
        EXPECT_EQ(HttpTransferStatusData::Create("h", status)->ToTransferError(), c.error);
    }
    // A handshake the network cut short is the one TLS failure another attempt may get past.
    http::Status cutShort(http::State::TlsFailure, 0);
    // The flag belongs to the status and not to the state, so the overload that takes just a state
    // cannot take it into account. It changes whether a retry makes sense, while the reported
    // error stays the same.
    cutShort.handshakeCutShort = true;
    EXPECT_EQ(HttpTransferStatusData::ToWorkResult(cutShort), WorkResult::RetryableError);
    EXPECT_EQ(HttpTransferStatusData::Create("h", cutShort)->ToTransferError(),
              TransferError::SecureConnectionFailed);
}

TEST(HttpTransferStatusDataTest, SummaryAndDescription) {
    // Bytes received before the time-out are kept, and the description reports them as
    // bytesWritten.
    http::Status status(http::State::TimedOut, 17);
    status.errorSummary = "libcurl error 28 (HTTP 0)";
    status.ip = "127.0.0.1";
    auto data = HttpTransferStatusData::Create("node.example:8080", status);
    // The 12 is the number that the tree below gives as httpResult.
    EXPECT_EQ(data->ErrorSummary(), "error|2|12|libcurl error 28 (HTTP 0)");

    boost::property_tree::ptree tree;
    data->Describe(tree);
    EXPECT_EQ(tree.get<int>("httpResult"), 12);
    EXPECT_EQ(tree.get<std::string>("hostname"), "node.example:8080");
    EXPECT_EQ(tree.get<std::uint64_t>("bytesWritten"), 17u);
    EXPECT_EQ(tree.get<std::string>("errorSummary"), "libcurl error 28 (HTTP 0)");
    std::vector<std::string> keys;
    // A property tree keeps its entries in the order of insertion, so this compares the order of
    // the keys as well as their names. errorCause is not among them, as this status has no cause.
    for (const auto& [key, value] : tree) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"httpResult", "httpResponseCode", "requestTimeMs",
                                              "resolveTimeMs", "connectTimeMs", "firstByteTimeMs",
                                              "bytesWritten", "hostname", "ip", "proxyConfig",
                                              "proxyUrl", "errorSummary", "errorDetails"}));

    // A proxy configuration adds the field "proxy" right after "error" and leaves the remaining
    // fields as they were.
    status.proxyConfig = "PAC";
    EXPECT_EQ(HttpTransferStatusData::Create("h", status)->ErrorSummary(),
              "error|proxy|2|12|libcurl error 28 (HTTP 0)");
    // A request that succeeded has nothing to report, so its summary is empty.
    EXPECT_EQ(HttpTransferStatusData::Create("h", http::Status(http::State::Succeeded, 4))
                  ->ErrorSummary(),
              "");

    // The request's own sentence is the cause the transfer reports, and goes into the log.
    EXPECT_EQ(HttpTransferStatusData::Create("h", status)->Cause(), "");
    status.errorCause = "the TLS certificate of h could not be verified: it has expired";
    const auto refused = HttpTransferStatusData::Create("h", status);
    EXPECT_EQ(refused->Cause(), status.errorCause);
    boost::property_tree::ptree described;
    refused->Describe(described);
    // The key is present now that the status has a cause.
    EXPECT_EQ(described.get<std::string>("errorCause"), status.errorCause);
}

TEST(ChecksumStatusDataTest, SummaryNamesFileChunkAndBothChecksums) {
    auto file = TransferSharedFileData::Create("a/b.bin", 10485760);
    // Bytes 0 to 4194303 are the first 4 MiB of a 10 MiB file. In the summary the file size and
    // the lower bound stand before the checksums.
    auto chunk = TransferSharedMapData::Create(file, 0, 4194303, 0xABCD,
                                               std::make_shared<CountingProgress>());
    auto data = ChecksumStatusData::Create("T", chunk, 0x1234);
    // The expected checksum comes before the actual one, both in lower-case hexadecimal without a
    // prefix.
    EXPECT_EQ(data->ErrorSummary(), "error|6|T|10485760|0|abcd|1234");
    EXPECT_EQ(data->ToTransferError(), TransferError::SizeMismatch);
    boost::property_tree::ptree tree;
    data->Describe(tree);
    EXPECT_EQ(tree.get<std::string>("actualChecksum"), "1234");
    // The tree holds the actual checksum and nothing else. The expected one is described by the
    // chunk itself.
    EXPECT_EQ(tree.size(), 1u);
}

TEST(TransferSharedMapDataTest, ResetGivesBackCountedProgressOnce) {
    auto progress = std::make_shared<CountingProgress>();
    auto chunk = TransferSharedMapData::Create(TransferSharedFileData::Create("f", 100), 10, 19,
                                               0xFF, progress);
    // Plays the part of a writer that has counted seven bytes. The shared progress and the chunk's
    // own count must be raised together, as Reset takes back what the chunk has recorded.
    progress->AddProgress(7);
    chunk->fileProgressBytes = 7;
    // The first call takes back 7 and sets the chunk's count to 0, so the second has nothing left
    // to take. Taking 7 twice would drive the progress below zero, which Underflowed would report.
    chunk->Reset();
    chunk->Reset();
    EXPECT_EQ(progress->Progress(), 0u);
    EXPECT_FALSE(progress->Underflowed());
    EXPECT_EQ(chunk->fileProgressBytes, 0u);

    boost::property_tree::ptree tree;
    chunk->Describe(tree);
    EXPECT_EQ(tree.get<std::string>("filePath"), "f");
    EXPECT_EQ(tree.get<std::uint64_t>("fileSize"), 100u);
    EXPECT_EQ(tree.get<std::uint64_t>("lowerBound"), 10u);
    EXPECT_EQ(tree.get<std::uint64_t>("upperBound"), 19u);
    EXPECT_EQ(tree.get<std::string>("expectedChecksum"), "ff");
}

}  // namespace
}  // namespace qrn
