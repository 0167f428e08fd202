#pragma once

// What a drop of files onto the window hands the page: the local paths of a "text/uri-list".

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::platform::desktop {

// The page uses the first path; a drop of a whole disk's files stops being read here.
inline constexpr std::size_t max_dropped_paths = 1024;

// The paths of the list's `file:` URIs whose host is empty or "localhost", in list order; lines
// end in CRLF or LF. Comments, other URIs, bad escapes and paths that are not valid UTF-8 are
// skipped.
std::vector<std::string> local_paths_of_uri_list(std::string_view list);

} // namespace movanith::platform::desktop
