/*
 * Checks integer parsing at the limits of 64 bits and number formatting under a changed locale.
 * Parsing returns either the value or an IntParseError that tells empty text, bad digits and the
 * two overflow directions apart.
 */
#include "util/numbers.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

using namespace movanith::util;

TEST(Numbers, ParseI64Table) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
        IntParseError error;
    };
    // The error column counts only where value is nullopt. The overflow rows lie one past each
    // limit, and a lone "+" is InvalidDigit, not Empty.
    const Case cases[] = {
        {"0", 0, {}},
        {"+42", 42, {}},
        {"-7", -7, {}},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), {}},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), {}},
        {"9223372036854775808", std::nullopt, IntParseError::PosOverflow},
        {"-9223372036854775809", std::nullopt, IntParseError::NegOverflow},
        {"", std::nullopt, IntParseError::Empty},
        {"+", std::nullopt, IntParseError::InvalidDigit},
        {" 1", std::nullopt, IntParseError::InvalidDigit},
        {"1e3", std::nullopt, IntParseError::InvalidDigit},
        {"abc", std::nullopt, IntParseError::InvalidDigit},
    };
    for (const auto& c : cases) {
        auto parsed = parse_i64(c.text);
        if (c.value) {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*parsed, *c.value);
        } else {
            ASSERT_FALSE(parsed) << c.text;
            EXPECT_EQ(parsed.error(), c.error) << c.text;
        }
    }
    EXPECT_EQ(int_parse_error_text(IntParseError::Empty), "cannot parse integer from empty string");
}

TEST(Numbers, FormattingIgnoresTheLocale) {
    // A German locale writes a decimal comma, so locale-dependent formatting would give "8,000"
    // here.
    std::setlocale(LC_ALL, "de_DE.UTF-8"); // may be missing; the texts must not depend on it
    EXPECT_EQ(format_fixed(8, 3), "8.000");
    EXPECT_EQ(format_double(0.1), "0.1");
    EXPECT_EQ(format_int(-12), "-12");
    // The locale belongs to the whole process, so it is set back for the tests that run after this
    // one.
    std::setlocale(LC_ALL, "C");
}
