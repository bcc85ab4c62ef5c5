#pragma once

#include <exception>
#include <string>

namespace qrn {

// Uniform texts for caught exceptions.
class Exception {
public:
    // The dynamic type name as run-time type information gives it (not demangled).
    static std::string Type(const std::exception& e);
    static std::string What(const std::exception& e);
    // Type(e) + ";" + What(e).
    static std::string ToString(const std::exception& e);
};

}  // namespace qrn
