#pragma once

// Desktop events: a named JSON payload delivered to the desktop page. The desktop shell provides
// the real emitter; the library and the cast code only see this interface.

#include "util/error.hpp"
#include "util/json.hpp"

#include <string_view>

namespace movanith::platform {

class AppEvents {
public:
    virtual ~AppEvents() = default;
    // Fails when the name is refused or the delivery fails.
    virtual util::Status emit(std::string_view name, const util::Json& payload) = 0;
};

} // namespace movanith::platform
