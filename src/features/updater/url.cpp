/*
 * Parses the text as an absolute URI, which rules out fragments, then requires https and a
 * non-empty host.
 */
#include "features/updater/url.hpp"

#include <boost/url/parse.hpp>

namespace movanith::updater {

bool is_https_url(std::string_view text) {
    auto url = boost::urls::parse_absolute_uri(text);
    return url && url->scheme_id() == boost::urls::scheme::https && url->has_authority() &&
           !url->host().empty();
}

} // namespace movanith::updater
