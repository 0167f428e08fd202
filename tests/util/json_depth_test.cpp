// The nesting limit of the strict reader, and what reaching it costs. This binary counts the bytes
// held through operator new, so that the peak a parse needs can be asserted exactly.
#include "util/json.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<std::size_t> held{0};
std::atomic<std::size_t> peak{0};

void note_allocated(void* block) {
    const std::size_t now = held.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
}

void* allocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    note_allocated(block);
    return block;
}

void release(void* block) {
    if (block != nullptr) {
        held.fetch_sub(malloc_usable_size(block));
        std::free(block);
    }
}

// The most the heap held beyond its level at the start, while `run` ran.
template <class Run> std::size_t peak_growth(Run run) {
    const std::size_t start = held.load();
    peak.store(start);
    run();
    return peak.load() - start;
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}

using namespace movanith::util;

namespace {

std::string nested(std::size_t levels, std::string_view open, std::string_view close,
                   std::string_view center = "") {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) {
        text += open;
    }
    text += center;
    for (std::size_t i = 0; i < levels; ++i) {
        text += close;
    }
    return text;
}

} // namespace

TEST(JsonDepth, TheLimitIs128NestedContainers) {
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"128 arrays", nested(128, "[", "]"), true},
        {"129 arrays", nested(129, "[", "]"), false},
        {"128 objects", nested(128, "{\"a\":", "}", "0"), true},
        {"129 objects", nested(129, "{\"a\":", "}", "0"), false},
        {"128 mixed", nested(64, "[{\"k\":", "}]", "0"), true},
        {"130 mixed", nested(65, "[{\"k\":", "}]", "0"), false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json_strict(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
        if (!parsed && !c.ok) {
            EXPECT_EQ(parsed.error().kind, JsonReadErrorKind::Syntax) << c.name;
            EXPECT_EQ(parsed.error().message, "recursion limit exceeded") << c.name;
        }
    }
}

// A body of 2 MiB of "[" once held a key set per level and a value per level: about 100 MB for
// one request. The parse ends at the limit instead.
TEST(JsonDepth, ABodyOfOpeningBracketsStopsAtTheLimitAndCostsLittle) {
    for (std::string_view open : {"[", "{\"a\":", "[{\"k\":"}) {
        std::string text;
        while (text.size() < 2 * 1024 * 1024) {
            text += open;
        }
        std::expected<Json, JsonReadError> parsed;
        const std::size_t growth = peak_growth([&] { parsed = parse_json_strict(text); });
        ASSERT_FALSE(parsed) << open;
        EXPECT_EQ(parsed.error().message, "recursion limit exceeded") << open;
        EXPECT_LT(growth, 1024u * 1024u) << open << ": the parse held this many bytes at its peak";
    }
}

TEST(JsonDepth, AFaultBeforeTheLimitIsReportedAsItself) {
    auto parsed = parse_json_strict("[x" + std::string(1000, '['));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, JsonReadErrorKind::Syntax);
    EXPECT_TRUE(parsed.error().message.starts_with("[json.exception.parse_error.101]"))
        << parsed.error().message;
    EXPECT_NE(parsed.error().message.find("invalid literal"), std::string::npos)
        << parsed.error().message;
}
