#pragma once

#include <string_view>

namespace movanith::platform {

// Media type of a file by the extension of its last path component (the text after its last
// "."), compared without regard to letter case; "application/octet-stream" when there is none or
// it is unknown.
std::string_view mime_type_for_path(std::string_view path);

// The same lookup for a bare extension without the dot.
std::string_view mime_type_for_extension(std::string_view extension);

} // namespace movanith::platform
