#pragma once

#include <string>

namespace qrn::file {

// Replaces the file at `path` (absolute) with `text` so that a crash leaves either the old or
// the new content, never an empty or partial file: written to `path + ".tmp"`, synced, renamed
// over `path`, then the folder synced so that the new name lasts. The file gets mode 0600; a
// link at either name is not followed. One writer per path at a time (the callers hold a lock
// or the transfer). Throws std::system_error naming the file that failed; the temporary file is
// removed then.
void ReplaceFileDurably(const std::string& path, const std::string& text);

}  // namespace qrn::file
