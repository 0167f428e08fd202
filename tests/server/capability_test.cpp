/*
 * Checks how capability strings are generated, encoded and compared. Generated values are random,
 * so they are tested by length, alphabet and distinctness, while the encoder is tested against
 * fixed vectors.
 */
#include "server/capability.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using namespace movanith;

// 43 characters is what 32 bytes encode to without padding: ten groups of three bytes give 40
// characters and the last two bytes give 3.
TEST(Capability, IsFortyThreeBase64UrlCharactersAndNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 6; ++i) {
        auto capability = server::generate_capability();
        ASSERT_TRUE(capability.has_value());
        const std::string& value = capability->value;
        EXPECT_EQ(value.size(), 43u);
        EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789-_"),
                  std::string::npos)
            << value;
        seen.insert(value);
    }
    // The set drops duplicates, so a size of 6 means that no two values were equal.
    EXPECT_EQ(seen.size(), 6u);
}

TEST(Capability, EncodingIsUnpaddedBase64Url) {
    struct Case {
        std::string bytes;
        const char* encoded;
    };
    // Lengths 1 to 4 cover each remainder modulo 3. For "f", 0x66 splits into 011001 and 10 padded
    // to 100000, that is 25 and 32, or "Zg".
    const Case cases[] = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {std::string("\xfb\xff\xbf", 3), "-_-_"}, // the two letters where base64url differs
        {std::string(32, '\0'), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server::base64url_unpadded(c.bytes), c.encoded);
    }
}

TEST(Capability, EqualsOnlyTheSameBytesOfTheSameLength) {
    const std::string stored = server::generate_capability()->value;
    std::string last_differs = stored;
    // Swapping to B when the character is already A guarantees a difference whatever was
    // generated.
    last_differs.back() = last_differs.back() == 'A' ? 'B' : 'A';
    std::string first_differs = stored;
    first_differs.front() = first_differs.front() == 'A' ? 'B' : 'A';
    struct Case {
        std::string presented;
        bool equal;
    };
    // Lengths 42 and 44 surround the stored 43, so neither a prefix nor an extension may match.
    const Case cases[] = {
        {stored, true}, {stored.substr(0, 42), false}, {stored + "A", false},
        {"", false},    {last_differs, false},         {first_differs, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(server::capability_equals(stored, c.presented), c.equal) << c.presented;
    }
    EXPECT_TRUE(server::capability_equals("", ""));
}
