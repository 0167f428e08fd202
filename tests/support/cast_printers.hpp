#pragma once

// How test failures show a CastError: its kind and text rather than its bytes.

#include "cast/error.hpp"

#include <ostream>

namespace movanith::cast {

inline void PrintTo(const CastError& error, std::ostream* out) {
    *out << cast_error_kind_name(error.kind) << " \"" << error.text << "\"";
}

} // namespace movanith::cast
