#pragma once

#include <stdexcept>

#include "qrn/http/Status.h"

namespace qrn {

// Root of every manifest failure. The classes carry no text; the kind is the class.
class ManifestException : public std::runtime_error {
public:
    ManifestException() : std::runtime_error("") {}
};

// The document could not be parsed, or a manifest's Read rejected it.
class ManifestParseException : public ManifestException {};

// Chunk count arithmetic overflowed.
class ManifestOverflowException : public ManifestException {};

// The fetch was aborted.
class ManifestAbortedException : public ManifestException {};

// The locator does not lead to a manifest: no URL, a manifest that does not match it, or nothing
// stored under it.
class ManifestLocatorException : public virtual ManifestException {};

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
