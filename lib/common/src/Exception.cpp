/*
 * Turns caught exceptions into text; typeid sees through the base reference, so a derived type
 * shows its own name.
 */
#include "qrn/common/Exception.h"

#include <typeinfo>

namespace qrn {

std::string Exception::Type(const std::exception& e) { return typeid(e).name(); }

std::string Exception::What(const std::exception& e) { return e.what(); }

std::string Exception::ToString(const std::exception& e) { return Type(e) + ";" + What(e); }

}  // namespace qrn
