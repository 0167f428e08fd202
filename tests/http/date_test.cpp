/*
 * Checks HTTP dates in both directions against Unix seconds: three text forms are read, one is
 * written.
 */
#include "http/date.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace movanith::http {
namespace {

TEST(HttpDate, ParsesTheThreeFormsAndFormatsImfFixdate) {
    const std::int64_t expected = 784111777; // Sun, 06 Nov 1994 08:49:37 GMT
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    // The two-digit year 94 must be read as 1994.
    EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
    EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), expected);
    EXPECT_EQ(format_http_date(expected), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // The last second of a leap day; one more would be 1 March.
    EXPECT_EQ(format_http_date(1709251199), "Thu, 29 Feb 2024 23:59:59 GMT");
    EXPECT_EQ(parse_http_date(format_http_date(1709251199)), 1709251199);
    // Impossible days and hours are refused, not carried over into the next month or day, and GMT
    // is the only zone accepted.
    for (const char* bad : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 08:49:37 CET", "1994-11-06T08:49:37Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_http_date(bad).has_value());
    }
}

} // namespace
} // namespace movanith::http
