/*
 * Describes failed work for logs and analytics by putting a transfer error number in front of what
 * the work base classes report. One family carries a message, the other a captured exception. The
 * file variant rethrows its exception once, in the constructor, to derive the error number and
 * whether a retry makes sense; Cause rethrows it again whenever the text is wanted.
 */
#include "qrn/events/TransferStatusData.h"

#include <new>

#include "qrn/file/Exception.h"

namespace qrn {
namespace {

// Gives the enum's numeric value, so renumbering TransferError changes what logs and summaries
// show.
std::string ErrorNumber(TransferError error) {
    return std::to_string(static_cast<unsigned>(error));
}

}  // namespace

TransferErrorData::TransferErrorData(TransferError transferError, const std::string& message)
    : WorkErrorData(message), transferError(transferError) {}

std::shared_ptr<TransferErrorData> TransferErrorData::Create(TransferError transferError,
                                                             const std::string& message) {
    return std::make_shared<TransferErrorData>(transferError, message);
}

void TransferErrorData::Describe(boost::property_tree::ptree& tree) const {
    tree.put("transferError", ErrorNumber(transferError));
    WorkErrorData::Describe(tree);
}

// Joins the parts with bars: an error numbered 7 gives "error|7|" followed by the base summary.
std::string TransferErrorData::ErrorSummary() const {
    return "error|" + ErrorNumber(transferError) + "|" + WorkErrorData::ErrorSummary();
}

std::shared_ptr<TransferRefusalData> TransferRefusalData::Create(TransferError transferError,
                                                                 const std::string& message) {
    return std::make_shared<TransferRefusalData>(transferError, message);
}

TransferExceptionData::TransferExceptionData(TransferError transferError,
                                             std::exception_ptr exception)
    : WorkExceptionData(std::move(exception)), transferError(transferError) {}

std::shared_ptr<TransferExceptionData> TransferExceptionData::Create(TransferError transferError,
                                                                     std::exception_ptr exception) {
    return std::make_shared<TransferExceptionData>(transferError, std::move(exception));
}

void TransferExceptionData::Describe(boost::property_tree::ptree& tree) const {
    tree.put("transferError", ErrorNumber(transferError));
    WorkExceptionData::Describe(tree);
}

std::string TransferExceptionData::ErrorSummary() const {
    return "error|" + ErrorNumber(transferError) + "|" + WorkExceptionData::ErrorSummary();
}

// Gets the text by rethrowing the stored exception. A null pointer, an exception not derived from
// a handled type, or a file exception without a cause gives an empty string.
std::string TransferExceptionData::Cause() const {
    try {
        // Rethrowing a null exception_ptr is undefined, so it is tested first.
        if (ExceptionPtr()) std::rethrow_exception(ExceptionPtr());
    } catch (const file::Exception& e) {
        return e.HasCause() ? e.what() : std::string();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return {};
}

// The exception is copied to the base, not moved, because the body still has to rethrow it.
// Handlers are tried from top to bottom, so the specific file types must stay above
// file::Exception; a type derived from it and listed below would end up as WriteFailed.
TransferFileExceptionData::TransferFileExceptionData(std::exception_ptr exception)
    : TransferExceptionData(TransferError::Internal, exception) {
    if (!exception) return;  // nothing to classify: stays Internal
    try {
        std::rethrow_exception(exception);
    } catch (const file::BadPathException&) {
        transferError = TransferError::FileAccess;
    } catch (const file::NotFoundException&) {
        transferError = TransferError::FileAccess;
    } catch (const file::InUseException&) {
        transferError = TransferError::FileAccess;
        // Marked retryable, unlike the bad path and not found cases, which share the same error
        // number.
        retryable = true;
    } catch (const file::InaccessibleException&) {
        transferError = TransferError::FileAccess;
        retryable = true;
    } catch (const file::InsufficientSpaceException&) {
        transferError = TransferError::InsufficientSpace;
        retryable = true;
    } catch (const file::OutOfBoundsException&) {
        transferError = TransferError::Internal;
    } catch (const file::Exception&) {
        transferError = TransferError::WriteFailed;
    } catch (const std::bad_alloc&) {
        transferError = TransferError::OutOfMemory;
    } catch (...) {
        transferError = TransferError::Internal;
    }
}

std::shared_ptr<TransferFileExceptionData> TransferFileExceptionData::Create(
    std::exception_ptr exception) {
    return std::make_shared<TransferFileExceptionData>(std::move(exception));
}

}  // namespace qrn
