#pragma once

// Semantic versions (semver.org 2.0.0): strict parsing and precedence.

#include "util/error.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::util {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers after "-"
    std::vector<std::string> build;       // dot-separated identifiers after "+"
};

// "MAJOR.MINOR.PATCH[-pre][+build]" and nothing else: no blanks, no "v", no leading zeros in
// numbers (build identifiers excepted), each core number within 64 bits.
Result<SemVer> parse_semver(std::string_view text);

// Precedence: core numbers, then a release above its pre-releases, then the pre-release
// identifiers one by one (numeric ones by value and below alphanumeric ones, a longer list above
// its prefix). Build metadata never counts, so "1.0.0+a" and "1.0.0+b" compare equal.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

} // namespace movanith::util
