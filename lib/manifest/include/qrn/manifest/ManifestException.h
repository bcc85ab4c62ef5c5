#pragma once

#include <stdexcept>
#include <string>

#include "qrn/http/Status.h"

namespace qrn {

// Root of every manifest failure. The kind is the class; a reader that knows what was wrong
// with a document says so in the text (empty otherwise), which the client shows.
class ManifestException : public std::runtime_error {
public:
    ManifestException() : std::runtime_error("") {}
    explicit ManifestException(const std::string& cause) : std::runtime_error(cause) {}
};

// The document could not be parsed, or a manifest's Read rejected it.
class ManifestParseException : public ManifestException {
public:
    ManifestParseException() = default;
    explicit ManifestParseException(const std::string& cause) : ManifestException(cause) {}
};

// The document was longer than its size limit; reading stopped there.
class ManifestTooLargeException : public ManifestParseException {
public:
    using ManifestParseException::ManifestParseException;
};

// A node list names more nodes than its reader takes; reading stopped there.
class TooManyNodesException : public ManifestParseException {
public:
    using ManifestParseException::ManifestParseException;
};

// Chunk count arithmetic overflowed.
class ManifestOverflowException : public ManifestException {};

// The fetch was aborted.
class ManifestAbortedException : public ManifestException {};

// The locator does not lead to a manifest: no URL, a manifest that does not match it, or nothing
// stored under it.
class ManifestLocatorException : public virtual ManifestException {
public:
    ManifestLocatorException() = default;
    explicit ManifestLocatorException(const std::string& cause) : ManifestException(cause) {}
};

// The document could not be obtained (network or stream failure).
class ManifestStreamException : public virtual ManifestException {};

// Carries the status of the failed HTTP request.
class HttpManifestException : public virtual ManifestException {
public:
    explicit HttpManifestException(const http::Status& status) : status_(status) {}
    const http::Status& Status() const { return status_; }

private:
    http::Status status_;
};

// Wrong address, or the server answered with a client error.
class HttpManifestLocatorException : public HttpManifestException, public ManifestLocatorException {
public:
    explicit HttpManifestLocatorException(const http::Status& status)
        : HttpManifestException(status) {}
};

// Any other HTTP failure.
class HttpManifestStreamException : public HttpManifestException, public ManifestStreamException {
public:
    explicit HttpManifestStreamException(const http::Status& status)
        : HttpManifestException(status) {}
};

}  // namespace qrn
