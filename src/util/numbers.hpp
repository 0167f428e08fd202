#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace movanith::util {

// Locale-independent number texts (GTK sets the C locale from the environment).
std::string format_int(std::int64_t value);
std::string format_uint(std::uint64_t value);
// Shortest text that reads back to the same double; finite values only ("nan"/"inf" otherwise).
std::string format_double(double value);
// Fixed number of decimals, e.g. format_fixed(8, 3) == "8.000".
std::string format_fixed(double value, int decimals);

// Integer parse failures worded like the usual integer parsers, so that refusals read the same
// everywhere: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
enum class IntParseError { Empty, InvalidDigit, PosOverflow, NegOverflow };
std::string_view int_parse_error_text(IntParseError error);

// Decimal integer with an optional leading '+' or '-' and nothing else.
std::expected<std::int64_t, IntParseError> parse_i64(std::string_view text);
std::expected<std::uint64_t, IntParseError> parse_u64(std::string_view text);

// Decimal floating-point text (no blanks around it); nothing for anything else.
std::expected<double, std::string> parse_double(std::string_view text);

} // namespace movanith::util
