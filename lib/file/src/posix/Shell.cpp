/*
 * Turns a string into one single-quoted shell word; an inner quote closes, escapes and reopens:
 * it's becomes 'it'\''s'.
 */
#include "qrn/file/posix/Shell.h"

namespace qrn::file::posix {

std::string Shell::Escape(const std::string& s) {
    std::string result = "'";
    for (const char c : s) {
        if (c == '\'') {
            result += "'\\''";
        } else {
            result += c;
        }
    }
    result += '\'';
    return result;
}

}  // namespace qrn::file::posix
