/*
 * Classifies, lower-cases and trims UTF-8 text with ICU, keeping no state between calls. Trimming
 * walks backwards from the end and the alphanumeric test walks forwards, both by whole code points
 * and with the same numeric test. Lengths are narrowed to int32_t, the index type ICU works with.
 */
#include "library/unicode_text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace movanith::library {

namespace {

bool is_numeric(UChar32 c) {
    auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_letter(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

} // namespace

std::string unicode_lower(std::string_view text) {
    // Pure ASCII text skips ICU, since only A to Z can change there: "Movie 7" becomes "movie 7".
    bool ascii = true;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string lower;
    if (ascii) {
        lower.assign(text);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return lower;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    unicode.toUTF8String(lower);
    return lower;
}

std::string_view trim_trailing_numeric(std::string_view text) {
    int32_t end = static_cast<int32_t>(text.size());
    while (end > 0) {
        int32_t at = end;
        UChar32 c = 0;
        U8_PREV(text.data(), 0, at, c);
        // U8_PREV gives a negative code point for malformed bytes, which ends the trim and keeps
        // them. "Part 12" becomes "Part ", its space kept.
        if (c < 0 || !is_numeric(c)) {
            break;
        }
        end = at;
    }
    return text.substr(0, static_cast<std::size_t>(end));
}

bool has_alphanumeric(std::string_view text) {
    int32_t at = 0;
    int32_t length = static_cast<int32_t>(text.size());
    while (at < length) {
        UChar32 c = 0;
        U8_NEXT(text.data(), at, length, c);
        if (c >= 0 && (is_letter(c) || is_numeric(c))) {
            return true;
        }
    }
    return false;
}

} // namespace movanith::library
