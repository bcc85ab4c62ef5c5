#pragma once

#include <new>

#include <boost/filesystem/exception.hpp>

#include "qrn/file/Exception.h"
#include "qrn/file/Filesystem.h"

namespace qrn::file {

template <class F>
auto Filesystem::Translate(F&& f) const -> decltype(f()) {
    try {
        return f();
    } catch (const Exception&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const boost::filesystem::filesystem_error& e) {
        ProcessBoostErrorCode(e.code());
        throw UnknownException();
    } catch (...) {
        throw UnknownException();
    }
}

}  // namespace qrn::file
