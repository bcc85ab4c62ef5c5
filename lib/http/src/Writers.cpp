/*
 * Turns the outcome of writing a response body, to a string stream or to a data object, into a
 * Status instead of letting write exceptions escape.
 */
#include <new>

#include "qrn/file/Exception.h"
#include "qrn/http/BoundedDataWriter.h"
#include "qrn/http/StringstreamWriter.h"

namespace qrn::http {

Status StringstreamWriter::Write(const void* bytes, std::size_t count) {
    if (count == 0) return Status(State::Succeeded, 0);
    stream_.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    if (stream_.fail()) return Status(State::WriteFailed, 0);
    return Status(State::Succeeded, count);
}

Status BoundedDataWriter::Write(const void* bytes, std::size_t count) {
    if (count == 0) return Status(State::Succeeded, 0);
    std::size_t written = 0;
    try {
        written = data_->Write(bytes, count);
    } catch (const file::OutOfBoundsException&) {
        return Status(State::DataOutOfRange, 0);
    } catch (const std::bad_alloc&) {
        return Status(State::OutOfMemory, 0);
    } catch (const file::InsufficientSpaceException&) {
        // The exception is kept because the Status can say no more than that the write failed.
        // With count above zero, written = 0 leads to WriteFailed below.
        spaceFailure_ = std::current_exception();
        written = 0;
    } catch (...) {
        written = 0;
    }
    return Status(written == count ? State::Succeeded : State::WriteFailed, written);
}

}  // namespace qrn::http
