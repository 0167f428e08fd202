/*
 * Checks parsing of semantic versions and the order between them. The parsing tests look at the
 * separate parts, the refused forms and the error text; the ordering tests pass pairs of texts
 * through order(), which parses both and calls compare_precedence. Build metadata is parsed and
 * kept but has no effect on the order.
 */
#include "util/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace movanith::util {
namespace {

TEST(SemVer, ParsesEveryPart) {
    // The first hyphen starts the pre-release; the later one in "x-y" belongs to the identifier.
    // Identifiers stay text, so "007" keeps its zeros.
    auto v = parse_semver("1.22.333-rc.1.x-y+build.007");
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007"}));

    // This is the largest unsigned 64-bit value; one more is among the refused texts below.
    auto max = parse_semver("18446744073709551615.0.0");
    ASSERT_TRUE(max);
    EXPECT_EQ(max->major, 18446744073709551615u);
}

TEST(SemVer, RefusesMalformedTexts) {
    const char* bad[] = {
        "",
        "1",
        "1.2",
        "1.2.3.4",
        "01.2.3",
        "1.02.3",
        "1.2.03",
        "v1.2.3",
        " 1.2.3",
        "1.2.3 ",
        "1.2.3-",
        "1.2.3+",
        "1.2.3-01",
        "1.2.3-a..b",
        "1.2.3-a.",
        "1.2.3+a..b",
        "1.2.3-é",
        "1.2.3+a+b",
        "1.2.-3",
        "1.2.3-a_b",
        "-1.2.3",
        "1..3",
        "a.b.c",
        "1.2.3\n",
        "18446744073709551616.0.0",
        "1.2.1234567890123456789012345",
    };
    for (const char* text : bad) {
        auto v = parse_semver(text);
        EXPECT_FALSE(v) << '"' << text << "\" parsed";
        if (!v) {
            EXPECT_NE(v.error().message.find("invalid semantic version"), std::string::npos);
        }
    }
    // The message quotes the whole input and then names the part that failed, here the patch
    // number.
    EXPECT_EQ(parse_semver("1.2.1234567890123456789012345").error().message,
              "invalid semantic version \"1.2.1234567890123456789012345\": patch version: number "
              "too large to fit in target type");
    // Leading zeros are fine in build metadata and in alphanumeric pre-release identifiers.
    EXPECT_TRUE(parse_semver("1.2.3-0a.0+01"));
}

// Both texts must be valid versions, since both results are dereferenced. The check is an EXPECT
// because a fatal ASSERT cannot be used in a function that returns a value.
std::strong_ordering order(const char* a, const char* b) {
    auto va = parse_semver(a);
    auto vb = parse_semver(b);
    EXPECT_TRUE(va && vb) << a << " / " << b;
    return compare_precedence(*va, *vb);
}

// The chain holds the cases where plain text order would go wrong: beta.2 is below beta.11 because
// numeric identifiers compare by value, and 1.0.0-rc.1 is below 1.0.0 because a pre-release
// precedes its release.
TEST(SemVer, PrecedenceFollowsTheChainOfTheStandard) {
    // Each entry is below the next one.
    const char* chain[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
        "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
        "1.0.0-rc.1",  "1.0.0",         "1.0.1",
        "1.1.0",       "2.0.0",         "10.0.0",
        "10.0.10",     "10.10.0",
    };
    // Every pair is compared, not just neighbours, and in both directions, so the order must also
    // be transitive and antisymmetric. The 14 entries give 91 pairs.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        for (std::size_t j = i + 1; j < std::size(chain); ++j) {
            EXPECT_EQ(order(chain[i], chain[j]), std::strong_ordering::less)
                << chain[i] << " < " << chain[j];
            EXPECT_EQ(order(chain[j], chain[i]), std::strong_ordering::greater)
                << chain[j] << " > " << chain[i];
        }
    }
}

TEST(SemVer, PrecedenceEdges) {
    // The expected value describes a relative to b. The three numbers decide before any
    // pre-release does, so 0.3.0-beta.1 is above 0.2.2, while 0.2.2-rc.1 is below it.
    struct Case {
        const char* a;
        const char* b;
        std::strong_ordering expected;
    } cases[] = {
        {"1.0.0+a", "1.0.0+b", std::strong_ordering::equal},
        {"1.0.0-rc.1+x", "1.0.0-rc.1", std::strong_ordering::equal},
        {"0.3.0-beta.1", "0.2.2", std::strong_ordering::greater},
        {"0.2.2-rc.1", "0.2.2", std::strong_ordering::less},
        {"0.2.2+build.7", "0.2.2", std::strong_ordering::equal},
        // Numeric identifiers beyond 64 bits still compare by value.
        {"1.0.0-99999999999999999999999", "1.0.0-100000000000000000000000",
         std::strong_ordering::less},
        {"1.0.0-9", "1.0.0-10", std::strong_ordering::less},
        {"1.0.0-Z", "1.0.0-a", std::strong_ordering::less}, // ASCII order
        {"1.0.0-1", "1.0.0--", std::strong_ordering::less}, // numeric below alphanumeric
        {"18446744073709551615.0.0", "18446744073709551614.9.9", std::strong_ordering::greater},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    }
}

} // namespace
} // namespace movanith::util
