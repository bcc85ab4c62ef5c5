/*
 * Fetches a document over HTTP into a string stream, turns the transfer's result into manifest
 * exceptions, and hands the text to an XML or JSON parser. ReadManifestStream runs the request on
 * the calling thread while Abort may come from another; mutex_ guards aborted_ and request_, the
 * state they share. Nothing here clears aborted_, so a source that was aborted refuses later reads
 * too.
 */
#include "qrn/manifest/HttpManifestSource.h"

#include <new>

#include "qrn/http/StringstreamWriter.h"
#include "qrn/manifest/DocumentParser.h"
#include "qrn/manifest/ManifestException.h"

namespace qrn {

HttpManifestSource::HttpManifestSource(std::string url, http::RequestFactory& requestFactory,
                                       std::shared_ptr<http::Session> session,
                                       std::int64_t connectTimeout, std::int64_t timeout,
                                       std::uint64_t maxBodySize, std::string document)
    : url_(std::move(url)),
      requestFactory_(requestFactory),
      session_(std::move(session)),
      connectTimeout_(connectTimeout),
      timeout_(timeout),
      maxBodySize_(maxBodySize),
      document_(std::move(document)) {}

void HttpManifestSource::ReadManifestStream(const std::string&, std::stringstream& out) {
    if (IsAborted()) throw ManifestAbortedException();
    http::StringstreamWriter writer(out);
    http::Params params(url_, writer);
    params.connectTimeout = connectTimeout_;
    params.timeout = timeout_;
    // May take a while (the session's first proxy discovery); an abort meanwhile is kept.
    params.maxBodySize = maxBodySize_;
    const auto request = requestFactory_.Create(params, session_);
    {
        // Closes the gap left by Create: an Abort during it found no request_ to stop and only set
        // the flag, so the flag is tested in the same locked step that publishes the request.
        std::lock_guard<std::mutex> lock(mutex_);
        if (aborted_) throw ManifestAbortedException();
        request_ = request;
    }
    // Runs without the lock, as Abort needs the mutex to reach the running request.
    const http::Status status = request->GetResponse();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        request_.reset();
    }

    // A proxy refusing the credentials, also when it answers a tunnel's CONNECT: the same
    // request would be refused again.
    if (status.httpResponseCode == 407 && status.state != http::State::Succeeded &&
        status.state != http::State::Aborted) {
        throw HttpManifestLocatorException(status);
    }
    switch (status.state) {
        case http::State::Succeeded:
            // The transfer can succeed while the stream has failed, in which case its text cannot
            // be relied on.
            if (out.fail()) throw HttpManifestStreamException(status);
            return;
        case http::State::Aborted:
            throw ManifestAbortedException();
        case http::State::BadRequest:
        case http::State::HttpClientError:
            throw HttpManifestLocatorException(status);
        case http::State::OutOfMemory:
            throw std::bad_alloc();
        case http::State::DataOutOfRange:
            // The state alone does not say what was too large, so the summary text is compared; it
            // matches only while built with the same limit the request was given.
            if (status.errorSummary == http::BodyTooLargeSummary(maxBodySize_)) {
                throw ManifestTooLargeException("the " + document_ + " from " + url_ +
                                                " is larger than " + std::to_string(maxBodySize_) +
                                                " bytes");
            }
            if (status.errorSummary == http::HeadersTooLargeSummary()) {
                throw ManifestTooLargeException("the answer for the " + document_ + " from " +
                                                url_ + " has headers larger than " +
                                                std::to_string(http::kMaxHeaderBytes) + " bytes");
            }
            throw HttpManifestStreamException(status);
        default:
            throw HttpManifestStreamException(status);
    }
}

void HttpManifestSource::Abort() {
    std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    // request_ is null before a request is published and after it has answered; then the flag
    // alone takes effect, at the next check.
    if (request_) request_->Abort();
}

bool HttpManifestSource::IsAborted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
}

void XmlHttpManifestSource::ReadManifestPtree(std::stringstream& in,
                                              boost::property_tree::ptree& out) {
    ParseNamed("XML", [&] { DocumentParser::ReadXml(in, out); });
}

void XmlHttpManifestSource::ReadManifestDocument(std::stringstream& in, InputManifest& manifest) {
    // The manifest chooses when to parse; the callback lets it run that step through ParseNamed,
    // as ReadManifestPtree does with its own.
    manifest.ReadXml(in, [&](const std::function<void()>& parse) { ParseNamed("XML", parse); });
}

void JsonHttpManifestSource::ReadManifestPtree(std::stringstream& in,
                                               boost::property_tree::ptree& out) {
    ParseNamed("JSON", [&] { DocumentParser::ReadJson(in, out); });
}

}  // namespace qrn
