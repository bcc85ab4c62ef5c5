/*
 * Checks how failure records turn an error code or an exception into a property tree, a one-line
 * summary and a TransferError. The tests build a record with Create and read it back through
 * Describe, ErrorSummary and ToTransferError. A summary starts with error|code|, and the code is
 * the enum's number. File exceptions are also sorted by whether a retry makes sense.
 */
#include <new>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "qrn/common/Exception.h"
#include "qrn/events/TransferStatusData.h"
#include "qrn/file/Exception.h"
#include "qrn/work/WorkStatus.h"

#include <gtest/gtest.h>

namespace qrn {
namespace {

using ptree = boost::property_tree::ptree;

// Wraps a value as an exception pointer without a throw at the call site. The stored type is the
// static type E, so a derived exception passed through a base reference would be sliced.
template <typename E>
std::exception_ptr Make(E e) {
    return std::make_exception_ptr(e);
}

TEST(TransferStatusDataTest, ErrorRecordDescribesAndSummarises) {
    const auto data = TransferErrorData::Create(TransferError::Geofenced, "Geofence|SE");
    ptree tree;
    data->Describe(tree);
    // Stops the test on a wrong size, because front() must not be called on an empty tree.
    ASSERT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.front().first, "transferError");
    EXPECT_EQ(tree.get<std::string>("transferError"), "10");
    EXPECT_EQ(tree.get<std::string>("errorMessage"), "Geofence|SE");
    // The message goes in unescaped: its own '|' gives this summary four fields instead of three.
    EXPECT_EQ(data->ErrorSummary(), "error|10|Geofence|SE");
    EXPECT_EQ(data->ToTransferError(), TransferError::Geofenced);

    // Through the work status, as the logs see it.
    ptree status;
    WorkStatus(WorkResult::Error, data).Describe(status);
    EXPECT_EQ(status.get<std::string>("data.errorMessage"), "Geofence|SE");
}

TEST(TransferStatusDataTest, ExceptionRecordNamesTheExceptionType) {
    const std::runtime_error error("disk on fire");
    const auto data = TransferExceptionData::Create(TransferError::Unexpected, Make(error));
    ptree tree;
    data->Describe(tree);
    EXPECT_EQ(tree.front().first, "transferError");
    EXPECT_EQ(tree.get<std::string>("transferError"), "8");
    EXPECT_EQ(tree.get<std::string>("exception"), Exception::Type(error));
    EXPECT_EQ(tree.get<std::string>("what"), "disk on fire");
    EXPECT_EQ(data->ErrorSummary(), "error|8|" + Exception::Type(error));
    EXPECT_EQ(data->ToTransferError(), TransferError::Unexpected);

    // An int has no what() and no std::exception base, so a fixed text stands in for the type.
    const auto unknown = TransferExceptionData::Create(TransferError::Internal, Make(42));
    EXPECT_EQ(unknown->ErrorSummary(), "error|9|Unknown exception type");
}

TEST(TransferStatusDataTest, FileExceptionClassification) {
    struct Case {
        const char* name;
        std::exception_ptr exception;
        TransferError error;
        bool retryable;
    };
    // FileAccess occurs with both retry values, so the error code alone does not tell whether to
    // retry. A null pointer is valid input and ends as Internal.
    const std::vector<Case> cases = {
        {"bad path", Make(file::BadPathException()), TransferError::FileAccess, false},
        {"not found", Make(file::NotFoundException()), TransferError::FileAccess, false},
        {"in use", Make(file::InUseException()), TransferError::FileAccess, true},
        {"inaccessible", Make(file::InaccessibleException()), TransferError::FileAccess, true},
        {"no space", Make(file::InsufficientSpaceException()), TransferError::InsufficientSpace,
         true},
        {"out of bounds", Make(file::OutOfBoundsException()), TransferError::Internal, false},
        {"invalid map", Make(file::InvalidMapException()), TransferError::WriteFailed, false},
        {"unknown", Make(file::UnknownException()), TransferError::WriteFailed, false},
        {"base", Make(file::Exception()), TransferError::WriteFailed, false},
        {"bad alloc", Make(std::bad_alloc()), TransferError::OutOfMemory, false},
        {"runtime error", Make(std::runtime_error("x")), TransferError::Internal, false},
        {"not an exception", Make(7), TransferError::Internal, false},
        {"none", nullptr, TransferError::Internal, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = TransferFileExceptionData::Create(c.exception);
        EXPECT_EQ(data->ToTransferError(), c.error);
        EXPECT_EQ(data->Retryable(), c.retryable);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The closing '|' keeps code 1 from matching 10.
        EXPECT_EQ(data->ErrorSummary().rfind(
                      "error|" + std::to_string(static_cast<int>(c.error)) + "|", 0),
                  0u);
    }
}

}  // namespace
}  // namespace qrn
