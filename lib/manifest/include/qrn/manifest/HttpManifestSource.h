#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qrn/http/Params.h"
#include "qrn/http/Request.h"
#include "qrn/http/RequestFactory.h"
#include "qrn/http/Session.h"
#include "qrn/manifest/ManifestException.h"
#include "qrn/manifest/ManifestSource.h"

namespace qrn {

// Fetches one document over HTTP; made by a factory for one fetch. ReadManifestStream runs on
// one thread at a time; Abort may be called from any thread while it blocks.
class HttpManifestSource : public ManifestSource {
public:
    // `requestFactory` must outlive the source; `session` may be null. At most `maxBodySize`
    // bytes of the answer are read; `document` names it in the error of a longer one.
    HttpManifestSource(std::string url, http::RequestFactory& requestFactory,
                       std::shared_ptr<http::Session> session, std::int64_t connectTimeout,
                       std::int64_t timeout, std::uint64_t maxBodySize = http::Params::kNoBodyLimit,
                       std::string document = "document");
    HttpManifestSource(const HttpManifestSource&) = delete;
    HttpManifestSource& operator=(const HttpManifestSource&) = delete;

    // Fetches the URL given at construction (the locator is not used). Throws
    // ManifestAbortedException, HttpManifestLocatorException (bad address, client error),
    // ManifestTooLargeException (longer than the limit), HttpManifestStreamException (every
    // other failure) or std::bad_alloc.
    void ReadManifestStream(const std::string& locator, std::stringstream& out) override;

    // Aborts the request in flight and every fetch still to come: a source serves one fetch,
    // and an abort that lands before its request exists must not be lost. Thread-safe.
    void Abort();
    bool IsAborted() const;

    const std::string& Url() const { return url_; }

protected:
    // Parses with `parse`; a document it cannot read is refused with a text naming it and
    // `format` ("XML").
    template <class Parse>
    void ParseNamed(const char* format, Parse&& parse) const {
        try {
            parse();
        } catch (const ManifestParseException&) {
            throw ManifestParseException("the " + document_ + " from " + url_ +
                                         " is not well-formed " + format);
        }
    }

private:
    // Guards request_ and aborted_.
    mutable std::mutex mutex_;
    const std::string url_;
    http::RequestFactory& requestFactory_;
    const std::shared_ptr<http::Session> session_;
    const std::int64_t connectTimeout_;
    const std::int64_t timeout_;
    const std::uint64_t maxBodySize_;
    const std::string document_;
    // Set only while a fetch runs.
    std::shared_ptr<http::Request> request_;
    bool aborted_ = false;
};

// XML documents, comments kept, text untrimmed, attributes also mapped to child elements.
class XmlHttpManifestSource : public HttpManifestSource {
public:
    using HttpManifestSource::HttpManifestSource;
    void ReadManifestPtree(std::stringstream& in, boost::property_tree::ptree& out) override;
    // The manifest reads the text its own way (InputManifest::ReadXml).
    void ReadManifestDocument(std::stringstream& in, InputManifest& manifest) override;
};

// JSON documents.
class JsonHttpManifestSource : public HttpManifestSource {
public:
    using HttpManifestSource::HttpManifestSource;
    void ReadManifestPtree(std::stringstream& in, boost::property_tree::ptree& out) override;
};

}  // namespace qrn
