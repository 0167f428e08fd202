// The feed check and the package download against a local HTTPS feed.

#include "features/updater/fetch.hpp"
#include "http/client.hpp"
#include "https_server.hpp"
#include "support/run_io.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <string>

namespace movanith::updater {
namespace {

using test::TestResponse;
using util::Json;

// Gives each test its own certificate authority, an HTTPS server with a certificate from it and a
// client that trusts it. The helpers build an updater at version 0.2.2, write a manifest for one
// platform and reduce a check to a single string, so that a test can compare versions, "none" and
// errors alike.
class UpdateCheck : public ::testing::Test {
protected:
    UpdateCheck() : server_(pki_.leaf({"IP:127.0.0.1"})), client_({}, {pki_.ca_pem()}) {}

    Updater updater(std::vector<std::string> endpoints) const {
        Updater u;
        u.endpoints = std::move(endpoints);
        // The running version is held both parsed and as text, and the two must name the same
        // version. The expected User-Agent and the "same" and "older" cases depend on it.
        u.running = util::parse_semver("0.2.2").value();
        u.running_text = "0.2.2";
        return u;
    }

    std::string manifest(const std::string& version, const std::string& url) const {
        return Json{{"version", version},
                    {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}}
            .dump();
    }

    // The offered version, "none", or the error.
    std::string check(const std::vector<std::string>& endpoints) {
        auto u = updater(endpoints);
        auto result = test::run_io(check_for_update(u, client_));
        // Two layers are unpacked: a failed result gives its message, while a successful one may
        // still hold no update, which gives "none".
        if (!result) {
            return result.error().message;
        }
        return *result ? (*result)->version : "none";
    }

    // Members are initialised in the order of declaration, and the server and client both take
    // material from this one, so it must stay first.
    test::TestPki pki_;
    test::TestHttpsServer server_;
    http::Client client_;
};

TEST_F(UpdateCheck, ReadsTheFeedOrSaysWhatWentWrong) {
    const std::string package_url = server_.url("/pkg");
    auto body = [](std::string text, unsigned status = 200) {
        TestResponse r;
        r.status = status;
        r.body = std::move(text);
        return r;
    };
    TestResponse oversized;
    oversized.body = manifest("0.3.0", package_url);
    // Trailing spaces leave the JSON valid, so size alone can make this manifest fail: the added
    // spaces are 1 MiB by themselves and the manifest text takes the body over the limit.
    oversized.body += std::string(1024 * 1024, ' ');
    TestResponse endless;
    // A chunked response announces no length, so the limit has to be noticed while the body is
    // arriving.
    endless.framing = TestResponse::Framing::Chunked;
    endless.body = "[";
    endless.generated_bytes = 50ull * 1024 * 1024;
    struct Case {
        const char* name;
        TestResponse response;
        // Holds the offered version, "none" or an error message. Text ending in a colon and a
        // space is matched as a prefix only.
        std::string expected;
    } cases[] = {
        {"newer", body(manifest("0.3.0", package_url)), "0.3.0"},
        {"same", body(manifest("0.2.2", package_url)), "none"},
        {"older", body(manifest("0.1.9", package_url)), "none"},
        {"newer pre-release", body(manifest("0.3.0-beta.1", package_url)), "0.3.0-beta.1"},
        {"older pre-release", body(manifest("0.2.2-rc.1", package_url)), "none"},
        {"build metadata", body(manifest("0.2.2+build.7", package_url)), "none"},
        {"redirected", TestResponse::redirect("/feed/moved.json"), "0.9.0"},
        {"server error", body("oops", 500), "update manifest request failed with status: 500"},
        {"not found", body("", 404), "update manifest request failed with status: 404"},
        {"a redirect without a location", body("", 302),
         "update manifest request failed with status: 302"},
        {"not JSON", body("<html>"), "parse update manifest: "},
        {"a duplicate key", body(R"({"version": "0.3.0", "version": "0.3.0", "platforms": {}})"),
         "parse update manifest: duplicate field `version`"},
        {"no platform entry", body(R"({"version": "0.3.0", "platforms": {}})"),
         "the platform `linux-x86_64` was not found in the update manifest"},
        {"plain http package", body(manifest("0.3.0", "http://127.0.0.1/pkg")),
         "the url of platform `linux-x86_64` is not an https URL"},
        {"over 1 MiB", oversized, "fetch update manifest: body exceeds 1 MiB"},
        {"endless", endless, "fetch update manifest: body exceeds 1 MiB"},
    };
    // The redirect target offers a version that no other case uses, so getting 0.9.0 proves that
    // the redirect was followed.
    server_.set("/feed/moved.json", body(manifest("0.9.0", package_url)));
    for (const auto& c : cases) {
        // Each case replaces the response at the same path, so the request differs in nothing but
        // what the feed answers.
        server_.set("/updater/update.json", c.response);
        std::string result = check({server_.url("/updater/update.json")});
        // For the "not JSON" case the parser's own wording follows the prefix and is left open.
        // The duplicate key message does not end this way, so it is compared in full.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(result.starts_with(c.expected)) << c.name << ": " << result;
        } else {
            EXPECT_EQ(result, c.expected) << c.name;
        }
    }
    // The endless body would be 50 MiB. Staying under 32 MiB shows that the transfer was cut off
    // early, with room for data that was already buffered when the client stopped.
    EXPECT_LT(server_.body_bytes_sent("/updater/update.json"), 32u * 1024 * 1024);
    // The server's log also holds the redirected request, so the header is checked there too.
    for (const auto& request : server_.requests()) {
        ASSERT_NE(request.header("User-Agent"), nullptr);
        EXPECT_EQ(*request.header("User-Agent"), "Movanith/0.2.2");
    }
}

TEST_F(UpdateCheck, EndpointsAreAskedInOrderUntilOneAnswers) {
    TestResponse broken;
    broken.status = 503;
    server_.set("/a.json", broken);
    TestResponse good;
    good.body = manifest("1.0.0", server_.url("/pkg"));
    server_.set("/b.json", good);
    server_.set("/c.json", good);
    EXPECT_EQ(check({server_.url("/a.json"), server_.url("/b.json"), server_.url("/c.json")}),
              "1.0.0");
    // The second endpoint gave an answer after the first returned 503, so the third must not have
    // been contacted at all.
    EXPECT_EQ(server_.request_count("/c.json"), 0u);
    // An endpoint that cannot be reached passes to the next too.
    EXPECT_EQ(check({"https://127.0.0.1:1/updater/update.json", server_.url("/b.json")}), "1.0.0");
    // Every endpoint failing: the last failure.
    EXPECT_EQ(check({server_.url("/a.json"), server_.url("/a.json")}),
              "update manifest request failed with status: 503");
}

TEST_F(UpdateCheck, ThePackageComesWholeWithItsProgress) {
    const std::string package(300000, 'p');
    TestResponse length;
    length.body = package;
    server_.set("/length", length);
    // Copies the response with its body, so the two downloads differ only in framing. At 10000
    // bytes a chunk, the package takes 30 chunks.
    TestResponse chunked = length;
    chunked.framing = TestResponse::Framing::Chunked;
    chunked.chunk_size = 10000;
    server_.set("/chunked", chunked);
    TestResponse too_large;
    // Generated by the server instead of being held in a string, and larger than the 256 MiB that
    // a package may have.
    too_large.generated_bytes = 300ull * 1024 * 1024;
    server_.set("/too-large", too_large);
    TestResponse missing;
    missing.status = 404;
    server_.set("/missing", missing);

    struct Case {
        const char* path;
        // The size that the progress callback should report: known when the response carries a
        // length, empty when it is chunked.
        std::optional<std::uint64_t> total;
    } cases[] = {{"/length", package.size()}, {"/chunked", std::nullopt}};
    for (const auto& c : cases) {
        AvailableUpdate update{"0.3.0", std::nullopt, server_.url(c.path), "c2ln"};
        std::size_t sum = 0;
        int calls = 0;
        auto downloaded = test::run_io(download_package(
            client_, update, "0.2.2", [&](std::size_t piece, std::optional<std::uint64_t> total) {
                // The callback receives the size of each new piece, not a running total, so the
                // pieces must add up to 300000.
                sum += piece;
                ++calls;
                EXPECT_EQ(total, c.total) << c.path;
            }));
        ASSERT_TRUE(downloaded) << downloaded.error().message;
        EXPECT_EQ(std::string(downloaded->begin(), downloaded->end()), package);
        EXPECT_EQ(sum, package.size()) << c.path;
        // More than one call shows that progress is reported during the download and not just once
        // at its end.
        EXPECT_GT(calls, 1) << c.path;
    }
    // Returns the error message, or "downloaded" on an unexpected success, which then shows up as
    // a mismatch in the comparison.
    auto fail = [&](const char* path) {
        AvailableUpdate update{"0.3.0", std::nullopt, server_.url(path), "c2ln"};
        auto downloaded = test::run_io(download_package(
            client_, update, "0.2.2", [](std::size_t, std::optional<std::uint64_t>) {}));
        return downloaded ? std::string("downloaded") : downloaded.error().message;
    };
    EXPECT_EQ(fail("/missing"), "Download request failed with status: 404");
    EXPECT_EQ(fail("/too-large"), "download update: body exceeds 256 MiB");
    // Well below the 300 MiB on offer, so the client must have given up long before the end.
    EXPECT_LT(server_.body_bytes_sent("/too-large"), 32u * 1024 * 1024);
    auto requests = server_.requests();
    // Calling back on an empty list is undefined, so this has to stop the test first.
    ASSERT_FALSE(requests.empty());
    ASSERT_NE(requests.back().header("Accept"), nullptr);
    // The last request is the one for the oversized package, so this checks the header of a
    // package download and not of a feed check.
    EXPECT_EQ(*requests.back().header("Accept"), "application/octet-stream");
}

} // namespace
} // namespace movanith::updater
