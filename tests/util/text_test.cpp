#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace movanith::util {
namespace {

TEST(Trim, UnicodeRemovesWhiteSpaceOfAnyKindAtBothEndsOnly) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"", ""},
        {" \t\r\n\v\f ", ""},
        {"\n\nline one\n\nline two\n\n", "line one\n\nline two"},
        // no-break space, ideographic space, line separator, next line, em space
        {"\u00a0\u3000\u2028\u0085notes\u2003", "notes"},
        {"a b", "a b"},
        // Characters that are not white space survive, also multi-byte ones at the edges.
        {"\u200bx\u200b", "\u200bx\u200b"}, // zero-width space is not White_Space
        {"\u00e9 \u00e9", "\u00e9 \u00e9"},
        {" \U0001F600 ", "\U0001F600"},
        // Bytes that are no valid UTF-8 are kept and never read as white space: a run of stray
        // continuation bytes, a cut sequence, a lead byte followed by ASCII.
        {" 1\xb0\xb0\xb0\xb0\xb0\xb0 ", "1\xb0\xb0\xb0\xb0\xb0\xb0"},
        {"\xe2\x80 x", "\xe2\x80 x"},
        {"\xe2\x80"
         "A",
         "\xe2\x80"
         "A"},
        {"x \xe3\x80", "x \xe3\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.text, Blanks::Unicode), c.expected) << c.text;
    }
}

TEST(Trim, AsciiFormsCutOnlyTheirOwnCharacters) {
    struct Case {
        const char* text;
        Blanks blanks;
        const char* expected;
    } cases[] = {
        {" \t bytes=0-8 \t", Blanks::SpaceTab, "bytes=0-8"},
        {"\r\n value \n", Blanks::SpaceTab, "\r\n value \n"},
        {"\r\n\v\f value \t", Blanks::AsciiSpace, "value"},
        {"\u00a0value\u00a0", Blanks::AsciiSpace, "\u00a0value\u00a0"},
        {" \t ", Blanks::AsciiSpace, ""},
        {"a \t b", Blanks::SpaceTab, "a \t b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.text, c.blanks), c.expected) << c.text;
    }
}

TEST(LossyUtf8, KeepsValidTextAndReplacesEachMaximalInvalidPrefix) {
    struct Case {
        std::string_view bytes;
        std::string_view expected;
    } cases[] = {
        {"", ""},
        {"/films/Show 01.mkv", "/films/Show 01.mkv"},
        {"caf\u00e9 \u3000 \U0001F600", "caf\u00e9 \u3000 \U0001F600"},
        {"\xff", "\ufffd"},
        {"caf\xc3\xa9\xff!", "caf\u00e9\ufffd!"},
        // A cut sequence is one replacement, also at the very end.
        {"\xe2\x80"
         "A",
         "\ufffdA"},
        {"a\xe2\x80", "a\ufffd"},
        {"x\xb0\xb0y", "x\ufffd\ufffdy"},
        // Overlong forms, surrogates and code points past U+10FFFF: every byte on its own.
        {"\xc0\xaf", "\ufffd\ufffd"},
        {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
        {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lossy_utf8(c.bytes), c.expected) << c.bytes;
    }
}

TEST(Utf8Prefix, KeepsWholeCharactersUpToTheCount) {
    struct Case {
        std::string text;
        std::size_t characters;
        std::string kept;
    };
    const Case cases[] = {
        {"abc", 2, "ab"},
        {"abc", 3, "abc"},
        {"abc", 9, "abc"},
        {"", 1, ""},
        {"a\xC3\xA9z", 2, "a\xC3\xA9"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
        {"\xE2\x82\xAC", 0, ""},
        {"\x80\x80"
         "a",
         1, "\x80\x80"}, // stray continuation bytes stay with the first character
        {"\xFF\xFE", 1, "\xFF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::utf8_prefix(c.text, c.characters), c.kept) << c.text;
    }
}

TEST(EscapeControls, WritesOutC0DelAndC1AndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain text: 1/2", "plain text: 1/2"},
        {"line\nforged\r", "line\\x0Aforged\\x0D"},
        {std::string("nul\0tab\t", 8), "nul\\x00tab\\x09"},
        {"\x1B[2J\x7F", "\\x1B[2J\\x7F"},
        {"csi\xC2\x9B"
         "31m next\xC2\x85",
         "csi\\u009B31m next\\u0085"},
        {"caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},
        {"\xC2", "\xC2"},
        {"\xFF\\x41", "\xFF\\x41"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(util::escape_controls(c.text), c.escaped) << c.text;
    }
}

} // namespace
} // namespace movanith::util
