/*
 * Checks, repairs, trims, shortens and escapes text at the byte level, and reads files whole.
 * valid_sequence is the strict UTF-8 check behind both is_valid_utf8 and lossy_utf8, so the two
 * agree on what is invalid. Trimming has two paths: ASCII blanks are tested byte by byte, while
 * Unicode white space is decoded one code point at a time from either end. The functions that
 * return a string_view return a part of their argument, so the caller's text must outlive the
 * result.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <optional>
#include <sstream>

namespace movanith::util {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the bytes to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    bad = 1;
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so
    // both fall to the last branch along with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte alone decides the special cases: after E0 and F0 a low one would be an
        // overlong form, after ED a high one would be a surrogate, and after F4 a high one would
        // exceed U+10FFFF.
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char c = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) {
            // Only the bytes that fitted so far are bad; the one that broke the sequence is read
            // again as a possible lead. For E2 82 41 bad is 2, so the letter A survives.
            bad = k;
            return 0;
        }
    }
    return length;
}

bool is_blank(char c, Blanks blanks) {
    switch (blanks) {
    case Blanks::SpaceTab:
        return c == ' ' || c == '\t';
    case Blanks::AsciiSpace:
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    case Blanks::Unicode: // trim() reads whole code points for it
        break;
    }
    return false;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(bytes, i, bad);
        if (n == 0) {
            return false;
        }
        i += n;
    }
    return true;
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// A continuation byte also gets 2 here; decode_sequence refuses it as a lead.
std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// The code point of the `n` bytes at `s` when they are one whole sequence (a lead byte of that
// length and its continuation bytes); nothing for stray or cut bytes, which are no white space.
std::optional<char32_t> decode_sequence(const unsigned char* s, std::size_t n) {
    if (n != sequence_length(s[0]) || (s[0] & 0xC0) == 0x80) {
        return std::nullopt;
    }
    if (n == 1) {
        return s[0];
    }
    // The shift leaves the payload bits of the lead: mask 1F for two bytes, 0F for three, 07 for
    // four. E3 80 80 thus gives 3, then two groups of six zero bits, which is U+3000.
    char32_t c = s[0] & (0x7F >> n);
    for (std::size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (s[i] & 0x3F);
    }
    return c;
}

bool is_white_space_at(const unsigned char* s, std::size_t n) {
    auto c = decode_sequence(s, n);
    return c && is_white_space(*c);
}

std::string_view trim_unicode(std::string_view text) {
    auto bytes = [&](std::size_t i) {
        return reinterpret_cast<const unsigned char*>(text.data()) + i;
    };
    std::size_t first = 0;
    while (first < text.size()) {
        // Limited to the bytes left, so a sequence cut off by the end is not read past it; its
        // length then mismatches and trimming stops.
        std::size_t n = std::min(sequence_length(*bytes(first)), text.size() - first);
        if (!is_white_space_at(bytes(first), n)) {
            break;
        }
        first += n;
    }
    std::size_t last = text.size();
    while (last > first) {
        std::size_t start = last - 1;
        // Walks back over continuation bytes to the lead, but never into what the front pass has
        // cut. A long run of stray ones gives a length that no lead matches, which ends the
        // trimming.
        while (start > first && (*bytes(start) & 0xC0) == 0x80) {
            --start;
        }
        if (!is_white_space_at(bytes(start), last - start)) {
            break;
        }
        last = start;
    }
    return text.substr(first, last - first);
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
    // Valid runs are copied whole: paths of a library walk go through here once per entry.
    std::string out;
    out.reserve(bytes.size());
    // Start of the bytes that are checked but not yet copied; they are appended when a bad
    // sequence or the end is reached.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = valid_sequence(bytes, i, bad);
        if (n == 0) {
            out.append(bytes.substr(run, i - run)).append("\xEF\xBF\xBD");
            i += bad;
            run = i;
        } else {
            i += n;
        }
    }
    out.append(bytes.substr(run));
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t characters) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts = i == 0 || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // Cuts where one character too many begins. With a limit of 2, the bytes 61 C3 A9 62 are
        // cut before 62, keeping three bytes; a limit of 0 cuts at once.
        if (starts && count++ == characters) {
            return text.substr(0, i);
        }
    }
    return text;
}

std::string escape_controls(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Zero at the end of the text, so a final C2 byte matches no C1 pair and is kept.
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (byte < 0x20 || byte == 0x7F) {
            out.append("\\x").push_back(digits[byte >> 4]);
            out.push_back(digits[byte & 0xF]);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            out.append("\\u00").push_back(digits[next >> 4]);
            out.push_back(digits[next & 0xF]);
            ++i;
        } else {
            out.push_back(static_cast<char>(byte));
        }
    }
    return out;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    // For an empty file this sets the fail bit on content, not on in, so the result is an empty
    // string rather than none.
    content << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    return std::move(content).str();
}

std::string_view trim(std::string_view text, Blanks blanks) {
    if (blanks == Blanks::Unicode) {
        return trim_unicode(text);
    }
    while (!text.empty() && is_blank(text.front(), blanks)) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back(), blanks)) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace movanith::util
