// Numbers out of AirPlay property lists.

#include "cast/airplay/plist.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace movanith::airplay {
namespace {

// The dict text is inserted without escaping, so a case can supply comments, processing
// instructions or entities as real markup. The header includes a DOCTYPE, so the cases built here
// also show that a document type declaration does not stop the reading.
std::string plist(const std::string& dict) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)"
           R"(<plist version="1.0"><dict>)" +
           dict + "</dict></plist>";
}

TEST(PlistValue, ReadsTheElementAfterTheKey) {
    struct Case {
        std::string name;
        std::string text;
        // EXPECT_EQ compares doubles exactly. That works here because the expected numbers, such
        // as 12.5 and 0.5, have exact binary forms; a value like 0.1 would depend on how the
        // parser rounds.
        std::optional<double> value;
    };
    // Comments and white space are skipped between the key and its element, but inside the element
    // the number must come first. It is plain decimal with at most one sign and a digit on at
    // least one side of the point, so "+.5" and "5." are read and "." is not. Forms that strtod
    // would accept, such as nan, inf and hex, are refused, and 1e999 gives no value instead of
    // infinity.
    const std::vector<Case> cases = {
        {"real", plist("<key>position</key><real>12.5</real>"), 12.5},
        {"integer", plist("<key>position</key><integer>7</integer>"), 7.0},
        {"spaces around the number", plist("<key>position</key><real>  12.5\n</real>"), 12.5},
        {"comment and white space between",
         plist("<key>position</key>\n  <!-- seconds --> <?pi x?>\n<real>3</real>"), 3.0},
        {"first key wins",
         plist("<key>position</key><real>1</real><key>position</key><real>2</real>"), 1.0},
        {"nested key found in document order",
         plist("<key>a</key><dict><key>position</key><real>4</real></dict>"), 4.0},
        {"signs and exponents", plist("<key>position</key><real>-1.5e2</real>"), -150.0},
        {"plus sign", plist("<key>position</key><real>+.5</real>"), 0.5},
        {"trailing point", plist("<key>position</key><real>5.</real>"), 5.0},
        {"other letter case", plist("<key>Position</key><real>1</real>"), std::nullopt},
        {"key with spaces", plist("<key> position</key><real>1</real>"), std::nullopt},
        {"no following element", plist("<real>1</real><key>position</key>"), std::nullopt},
        {"following element empty", plist("<key>position</key><real/>"), std::nullopt},
        {"value not first in its element", plist("<key>position</key><real><!--x-->1</real>"),
         std::nullopt},
        {"text not a number", plist("<key>position</key><string>soon</string>"), std::nullopt},
        {"nan", plist("<key>position</key><real>nan</real>"), std::nullopt},
        {"inf", plist("<key>position</key><real>inf</real>"), std::nullopt},
        {"infinity", plist("<key>position</key><real>-infinity</real>"), std::nullopt},
        {"hex", plist("<key>position</key><real>0x10</real>"), std::nullopt},
        {"hex float", plist("<key>position</key><real>0x1p3</real>"), std::nullopt},
        {"out of range", plist("<key>position</key><real>1e999</real>"), std::nullopt},
        {"two signs", plist("<key>position</key><real>+-1</real>"), std::nullopt},
        {"exponent without digits", plist("<key>position</key><real>1e</real>"), std::nullopt},
        {"lone point", plist("<key>position</key><real>.</real>"), std::nullopt},
        {"not XML", "position: 12", std::nullopt},
        {"unclosed", "<dict><key>position</key><real>1</real>", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A document that cannot be parsed gives the same empty result as an absent key or a bad
        // number, so a caller cannot tell these apart.
        EXPECT_EQ(plist_value(c.text, "position"), c.value);
    }
}

TEST(PlistValue, ExpandsNoDeclaredEntity) {
    // A billion-laughs document: entities are left as they are, so the value is no number.
    const std::string text =
        R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "1"><!ENTITY lol2 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">]>)"
        R"(<plist><dict><key>position</key><real>&lol2;</real><key>rate</key><real>&lol;</real></dict></plist>)";
    // Expanded, lol2 would be eight ones, and 11111111 is a valid number. An empty result
    // therefore proves that the entity was left alone.
    EXPECT_EQ(plist_value(text, "position"), std::nullopt);
    // A single level of expansion would already give 1 here, so this catches a parser that expands
    // simple entities and merely limits nesting.
    EXPECT_EQ(plist_value(text, "rate"), std::nullopt);
}

} // namespace
} // namespace movanith::airplay
