#pragma once

#include <string_view>

namespace movanith::updater {

// An absolute "https://" URL with a host: the only kind the updater ever requests.
bool is_https_url(std::string_view text);

} // namespace movanith::updater
