/*
 * Converts numbers to text and back through std::to_chars and std::from_chars. The format
 * functions write into a stack buffer and return a string copied from it. Both integer parsers
 * share one template, which settles the form of the text before it does arithmetic and reports an
 * IntParseError that int_parse_error_text puts into words. parse_double returns its refusals as
 * text directly.
 */
#include "util/numbers.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace movanith::util {

std::string format_int(std::int64_t value) {
    char buffer[24];
    // The longest value, -9223372036854775808, takes 20 characters, so 24 bytes hold any result
    // and ec needs no check.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

std::string format_uint(std::uint64_t value) {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

std::string format_double(double value) {
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value > 0 ? "inf" : "-inf";
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end);
}

std::string format_fixed(double value, int decimals) {
    if (!std::isfinite(value)) {
        return format_double(value);
    }
    char buffer[400];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    // The largest doubles have 309 digits before the point; with a sign and the point that leaves
    // room for 89 decimals. A result that does not fit falls back to the shortest form instead of
    // being cut.
    if (ec != std::errc{}) {
        return format_double(value);
    }
    return std::string(buffer, end);
}

std::string_view int_parse_error_text(IntParseError error) {
    switch (error) {
    case IntParseError::Empty:
        return "cannot parse integer from empty string";
    case IntParseError::InvalidDigit:
        return "invalid digit found in string";
    case IntParseError::PosOverflow:
        return "number too large to fit in target type";
    case IntParseError::NegOverflow:
        return "number too small to fit in target type";
    }
    return "invalid digit found in string";
}

namespace {

template <class T> std::expected<T, IntParseError> parse_integer(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(IntParseError::Empty);
    }
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (text.empty()) {
            return std::unexpected(IntParseError::InvalidDigit);
        }
    }
    // The whole text is checked before any arithmetic, so a bad character wins over an overflow:
    // thirty nines followed by x give InvalidDigit.
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::unexpected(IntParseError::InvalidDigit);
        }
    }
    // An unsigned type refuses the minus sign itself: -5 and even -0 give InvalidDigit, never
    // NegOverflow.
    if (negative && std::numeric_limits<T>::is_signed == false) {
        return std::unexpected(IntParseError::InvalidDigit);
    }
    // Accumulate towards the sign so that the most negative value reads too.
    T value = 0;
    for (char c : text) {
        T digit = static_cast<T>(c - '0');
        if (negative) {
            if (value < (std::numeric_limits<T>::min() + digit) / 10) {
                return std::unexpected(IntParseError::NegOverflow);
            }
            value = value * 10 - digit;
        } else {
            // Tests before multiplying, so value itself never overflows. For int64 and value
            // 922337203685477580, digit 7 gives the limit 922337203685477580 and passes, while
            // digit 8 gives 922337203685477579 and is refused.
            if (value > (std::numeric_limits<T>::max() - digit) / 10) {
                return std::unexpected(IntParseError::PosOverflow);
            }
            value = value * 10 + digit;
        }
    }
    return value;
}

} // namespace

std::expected<std::int64_t, IntParseError> parse_i64(std::string_view text) {
    return parse_integer<std::int64_t>(text);
}

std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text) {
    return parse_integer<std::uint64_t>(text);
}

std::expected<double, std::string> parse_double(std::string_view text) {
    if (text.empty()) {
        return std::unexpected(std::string("cannot parse float from empty string"));
    }
    std::string_view digits = text;
    // std::from_chars accepts a minus sign but no plus sign, so a leading plus is cut first.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) {
        return std::unexpected(std::string("number out of range"));
    }
    // Stopping early is a failure too: for 1.5x the conversion succeeds but end points at the x.
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::unexpected(std::string("invalid float literal"));
    }
    return value;
}

} // namespace movanith::util
