/*
 * Looks up one number in property-list XML. The text is parsed, the matching key element is
 * located, and the text of the element after it is trimmed and converted. A strict grammar check
 * stands before the conversion. Failures on the way all give the same empty result, so a caller
 * cannot tell a missing key from a malformed value.
 */
#include "cast/airplay/plist.hpp"

#include "cast/xml.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

#include <cmath>

namespace movanith::airplay {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
    while (at < text.size() && is_digit(text[at])) {
        ++at;
    }
    return at;
}

// Sign, digits with an optional fraction (or a fraction alone), an optional exponent: the forms
// that the number reader would accept beyond these (nan, inf) are kept out here.
bool is_decimal_number(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        ++at;
    }
    const std::size_t whole = skip_digits(text, at);
    std::size_t end = whole;
    // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
    bool digits = whole > at;
    if (end < text.size() && text[end] == '.') {
        const std::size_t fraction = skip_digits(text, end + 1);
        digits = digits || fraction > end + 1;
        end = fraction;
    }
    if (!digits) {
        return false;
    }
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
        std::size_t exponent = end + 1;
        if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) {
            ++exponent;
        }
        const std::size_t exponent_end = skip_digits(text, exponent);
        // An exponent needs a digit of its own, so "1e" and "1e+" are refused.
        if (exponent_end == exponent) {
            return false;
        }
        end = exponent_end;
    }
    // Leftover characters refuse the text: "0x10" stops at index 1 of 4.
    return end == text.size();
}

} // namespace

std::optional<double> plist_value(std::string_view text, std::string_view key) {
    auto document = cast::XmlDocument::parse(text);
    if (!document) {
        return std::nullopt;
    }
    auto found = document->find_element([key](cast::XmlElement element) {
        return element.name() == "key" && element.text() == key;
    });
    if (!found) {
        return std::nullopt;
    }
    auto value = found->next_sibling_element();
    if (!value) {
        return std::nullopt;
    }
    auto value_text = value->text();
    if (!value_text) {
        return std::nullopt;
    }
    const std::string_view number = util::trim(*value_text, util::Blanks::Unicode);
    if (!is_decimal_number(number)) {
        return std::nullopt;
    }
    auto parsed = util::parse_double(number);
    // The grammar does not limit the size, so "1e999" gets this far and is refused here.
    if (!parsed || !std::isfinite(*parsed)) {
        return std::nullopt;
    }
    return *parsed;
}

} // namespace movanith::airplay
