/*
 * Parses semantic versions strictly and orders them by precedence. parse_semver cuts the text into
 * core, pre-release and build parts, then has core_number and identifiers check each piece; the
 * first failure is wrapped in one message quoting the whole input. The pieces stay views into the
 * input until they are stored as strings. compare_precedence relies on what parsing ensures, above
 * all that numeric pre-release identifiers have no leading zeros, so a SemVer filled by hand must
 * keep to that as well.
 */
#include "util/semver.hpp"

#include "util/numbers.hpp"

#include <algorithm>

namespace movanith::util {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty parts are kept so that callers can refuse them: 1..2 gives three parts, and an empty text
// gives one empty part. The views point into the text behind s, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

Result<std::uint64_t> core_number(std::string_view part, std::string_view name) {
    if (!is_digits(part)) {
        return fail(std::string(name) + " version is not a number");
    }
    // A single 0 is a valid number; 01 is not.
    if (part.size() > 1 && part[0] == '0') {
        return fail(std::string(name) + " version has a leading zero");
    }
    // is_digits has already ruled out signs and empty text, so the only failure left is a number
    // above 18446744073709551615.
    auto value = parse_u64(part);
    if (!value) {
        return fail(std::string(name) +
                    " version: " + std::string(int_parse_error_text(value.error())));
    }
    return *value;
}

// Identifiers of the pre-release (numeric ones without leading zeros) or the build part.
Result<std::vector<std::string>> identifiers(std::string_view text, bool pre_release) {
    std::string_view what = pre_release ? "pre-release" : "build metadata";
    std::vector<std::string> out;
    for (std::string_view id : split_dots(text)) {
        if (id.empty()) {
            return fail("empty identifier in " + std::string(what));
        }
        if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
            return fail("invalid character in " + std::string(what) + " identifier `" +
                        std::string(id) + "`");
        }
        // Only identifiers made wholly of digits are held to this: 1.0.0-01 is refused, while
        // 1.0.0-0a and 1.0.0+01 pass.
        if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') {
            return fail("numeric pre-release identifier `" + std::string(id) +
                        "` has a leading zero");
        }
        out.emplace_back(id);
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool a_num = is_digits(a);
    bool b_num = is_digits(b);
    if (a_num && b_num) {
        // Without leading zeros a longer number is a larger one; no width limit applies.
        if (a.size() != b.size()) {
            return a.size() <=> b.size();
        }
        return a.compare(b) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens, whatever its value: 999 comes
    // before a.
    if (a_num != b_num) {
        return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.compare(b) <=> 0; // ASCII order
}

} // namespace

Result<SemVer> parse_semver(std::string_view text) {
    auto refuse = [&](const std::string& why) {
        return fail("invalid semantic version \"" + std::string(text) + "\": " + why);
    };
    std::string_view rest = text;
    std::string_view build_text;
    bool has_build = false;
    // The plus must be looked for before the dash, since build metadata may contain dashes: in
    // 1.0.0+a-b the dash belongs to the build and starts no pre-release.
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        build_text = rest.substr(plus + 1);
        rest = rest.substr(0, plus);
        has_build = true;
    }
    std::string_view pre_text;
    bool has_pre = false;
    // Only the first dash separates; later ones belong to the identifiers, so 1.0.0-x-y has the
    // single identifier x-y.
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        pre_text = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        has_pre = true;
    }
    auto core = split_dots(rest);
    if (core.size() != 3) {
        return refuse("expected MAJOR.MINOR.PATCH");
    }
    SemVer version;
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    constexpr std::string_view names[] = {"major", "minor", "patch"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto number = core_number(core[i], names[i]);
        if (!number) {
            return refuse(number.error().message);
        }
        *fields[i] = *number;
    }
    // The flag tells a missing part from an empty one: 1.0.0- has a pre-release text of no
    // characters and is refused for its empty identifier.
    if (has_pre) {
        auto ids = identifiers(pre_text, true);
        if (!ids) {
            return refuse(ids.error().message);
        }
        version.pre_release = std::move(*ids);
    }
    if (has_build) {
        auto ids = identifiers(build_text, false);
        if (!ids) {
            return refuse(ids.error().message);
        }
        version.build = std::move(*ids);
    }
    return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) {
        return c;
    }
    if (auto c = a.minor <=> b.minor; c != 0) {
        return c;
    }
    if (auto c = a.patch <=> b.patch; c != 0) {
        return c;
    }
    // With equal cores, the side without a pre-release is the release and ranks higher: 1.0.0 is
    // above 1.0.0-rc.1.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) {
            return c;
        }
    }
    // All shared identifiers are equal here, so the longer list wins: 1.0.0-alpha.1 is above
    // 1.0.0-alpha.
    return a.pre_release.size() <=> b.pre_release.size();
}

} // namespace movanith::util
