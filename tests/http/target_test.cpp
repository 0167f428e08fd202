/*
 * Runs split_target over a table of request targets, where a case without a path stands for a
 * refused target, and compares the path and query of the accepted ones.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace movanith::http {
namespace {

TEST(RequestTarget, SplitsOriginAndAbsoluteFormsAndRefusesTheRest) {
    struct Case {
        const char* target;
        std::optional<std::string> path; // none: refused
        std::optional<std::string> query;
    };
    const Case cases[] = {
        {"/", "/", std::nullopt},
        {"/a/b%20c?x=1&y", "/a/b%20c", "x=1&y"},
        {"/a?", "/a", ""},
        {"/a?b?c", "/a", "b?c"},
        {"*", "*", std::nullopt},
        {"http://host:8080/a?b", "/a", "b"},
        {"HTTPS://host", "/", std::nullopt},
        {"http://host?q", "/", "q"},
        {"", std::nullopt, std::nullopt},
        {"a/b", std::nullopt, std::nullopt},
        {"ftp://host/a", std::nullopt, std::nullopt},
        {"host:80", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto split = split_target(c.target);
        // Stops the test on a mismatch, so c.path holds a value whenever it is dereferenced below.
        ASSERT_EQ(split.has_value(), c.path.has_value());
        if (split) {
            EXPECT_EQ(split->path, *c.path);
            // Compares optionals: "/a?" must give an empty query, while "/" must give none.
            EXPECT_EQ(split->query, c.query);
        }
    }
}

} // namespace
} // namespace movanith::http
