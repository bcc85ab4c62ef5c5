/*
 * Carries the reason a work failed, as a plain message or as a captured exception, and turns it
 * into property tree entries or a short summary. An exception is kept as a pointer and examined
 * only by throwing it again and sorting it in the catch clauses.
 */
#include <stdexcept>
#include <utility>

#include "qrn/common/Exception.h"
#include "qrn/work/WorkErrorData.h"
#include "qrn/work/WorkExceptionData.h"

namespace qrn {

namespace {
const char* const kUnknownExceptionType = "Unknown exception type";
}

WorkErrorData::WorkErrorData(std::string errorMessage) : errorMessage_(std::move(errorMessage)) {}

std::shared_ptr<WorkErrorData> WorkErrorData::Create(const std::string& errorMessage) {
    return std::make_shared<WorkErrorData>(errorMessage);
}

void WorkErrorData::Describe(boost::property_tree::ptree& tree) const {
    tree.put("errorMessage", errorMessage_);
}

std::string WorkErrorData::ErrorSummary() const { return errorMessage_; }

WorkExceptionData::WorkExceptionData(std::exception_ptr exception)
    : exception_(std::move(exception)) {}

std::shared_ptr<WorkExceptionData> WorkExceptionData::Create(std::exception_ptr exception) {
    return std::make_shared<WorkExceptionData>(std::move(exception));
}

void WorkExceptionData::Rethrow() const {
    // std::rethrow_exception has undefined behaviour on a null pointer, so that case gets its own
    // exception; either way the method never returns normally.
    if (!exception_) {
        throw std::logic_error("WorkExceptionData::Rethrow called with no exception_ptr");
    }
    std::rethrow_exception(exception_);
}

// Both go through Rethrow so that an empty pointer describes as its logic_error instead of
// rethrowing nothing.
void WorkExceptionData::Describe(boost::property_tree::ptree& tree) const {
    try {
        Rethrow();
    } catch (const std::exception& e) {
        tree.put("exception", Exception::Type(e));
        tree.put("what", Exception::What(e));
    } catch (...) {
        // An object not derived from std::exception offers no message to read, so "what" is left
        // out.
        tree.put("exception", kUnknownExceptionType);
    }
}

std::string WorkExceptionData::ErrorSummary() const {
    try {
        Rethrow();
    } catch (const std::exception& e) {
        // The type alone; the message appears only in Describe.
        return Exception::Type(e);
    } catch (...) {
        return kUnknownExceptionType;
    }
}

}  // namespace qrn
