#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qrn/testing/TestNode.h"

namespace qrn::testing {

// Where the test node sends a request.
struct Route {
    enum class Kind { Fault, Forward, Post, Redirect, File };
    Kind kind = Kind::File;
    // Fault: the status to answer. Redirect: the redirects still to come.
    int status = 0;
    // Forward: the origin.
    std::string host;
    std::string port;
    // Forward: the path at the origin. Redirect: the path served at the end. File: the path.
    std::string path;
};

// What the test node answers, before anything is sent.
struct Answer {
    int status = 200;
    // Header lines beyond the standard ones, each ending in CRLF.
    std::string headers;
    // Empty: no Content-Type line.
    std::string contentType = "application/octet-stream";
    // The served file, whole; [first, last] is the part that is sent.
    std::shared_ptr<const std::string> file;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // The body when there is no file.
    std::string plainBody;
};

// The routing, range and body decisions of the test node: pure functions, so that the I/O
// around them stays small.

// Changes `bytes` (8 or more) so that they differ but keep their CRC-32: the first byte is
// inverted and the last four are chosen to make up for it.
void ForgeKeepingCrc32(std::string& bytes);

// A fault status (0: none) comes first, then forwarding of absolute targets, POST, the built-in
// redirects and the files.
Route RouteRequest(const RecordedRequest& request, int faultStatus, bool forwarding);
// A 404 without a file gets the not-found text; a 200 with a file gets the Range header's part
// (206 with Content-Range, 416 with the size, or the whole file). Every other answer sends its
// plain body.
void ApplyRange(Answer& answer, const std::string& range, bool ignoreRange);
// The file part with the plan's extra bytes (file bytes after the part, then 'x') and flipped
// byte, or the plain body.
std::string ResponseBody(const Answer& answer, const FaultPlan& plan);
std::string ResponseHead(const Answer& answer, std::uint64_t bodyLength, bool contentLength,
                         bool keepOpen);

}  // namespace qrn::testing
