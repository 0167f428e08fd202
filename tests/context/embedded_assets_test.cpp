/*
 * Checks the web pages built into the program in three ways: against the page build on disk,
 * against digests computed here with OpenSSL, and against the names the pages themselves refer to.
 * The table from lan_asset_table serves as the reference for the desktop provider, which holds the
 * same files compressed and under keys with a leading slash. The first tests establish that the
 * table is sound and equals the build, and the provider tests then compare with it. The last two
 * read the HTML, scripts and styles as text, so they depend on how the page build writes its tags
 * and file names.
 */
#include "context/embedded_assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace movanith::context {
namespace {

namespace fs = std::filesystem;

// Computes the digest independently of the embedded table, so that a wrong stored digest cannot
// confirm itself. The array has the 32 bytes that SHA256 writes.
std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
    std::array<std::uint8_t, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

// Builds the quoted form that a content security policy expects for a script hash. The 32 digest
// bytes make 11 base64 groups of 4 characters, 44 in all, and EVP_EncodeBlock adds a terminating
// zero, hence the buffer of 45. The returned length leaves out that zero.
std::string script_hash_of(std::string_view bytes) {
    const auto digest = sha256(bytes);
    unsigned char base64[45] = {};
    const int length = EVP_EncodeBlock(base64, digest.data(), digest.size());
    return "'sha256-" + std::string(reinterpret_cast<char*>(base64), length) + "'";
}

// Finds an entry by its exact path, written without a leading slash, by scanning the table from
// the start. Returns null when there is none, so callers have to check the result.
const LanAsset* lan_entry(std::string_view path) {
    for (const auto& entry : lan_asset_table()) {
        if (entry.path == path) {
            return &entry;
        }
    }
    return nullptr;
}

// A missing page gives an empty string instead of an error. The tests still notice, because the
// links and tags they expect are then absent.
std::string document(std::string_view path) {
    const LanAsset* entry = lan_entry(path);
    return entry ? std::string(entry->contents) : std::string();
}

TEST(LanAssetTable, IsSortedByBytesWithDigestsMimeTypesAndTimes) {
    const auto table = lan_asset_table();
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 1; i < table.size(); ++i) {
        // Strictly less covers two rules at once: the paths ascend, and no path occurs twice. The
        // comparison goes by byte value, so capital letters sort before small ones.
        EXPECT_LT(table[i - 1].path, table[i].path) << "order or duplicate at " << table[i].path;
    }
    const std::map<std::string, std::string> mime = {{".html", "text/html"},
                                                     {".js", "text/javascript"},
                                                     {".css", "text/css"},
                                                     {".svg", "image/svg+xml"}};
    for (const auto& entry : table) {
        SCOPED_TRACE(std::string(entry.path));
        // Paths are relative and use forward slashes. The provider tests rely on this when they
        // form a key by putting one slash in front.
        EXPECT_FALSE(entry.path.starts_with("/"));
        EXPECT_EQ(entry.path.find('\\'), std::string_view::npos);
        EXPECT_EQ(entry.digest, sha256(entry.contents));
        const auto dot = entry.path.rfind('.');
        // Has to end the test on failure, since substr throws when it is given npos as its start.
        ASSERT_NE(dot, std::string_view::npos);
        const auto expected = mime.find(std::string(entry.path.substr(dot)));
        // Guards the dereference in the next line and makes a new file type fail until it gets a
        // row in the map above.
        ASSERT_NE(expected, mime.end()) << "a file type the pages never ship";
        EXPECT_EQ(entry.mime_type, expected->second);
        // Only the presence of a time is checked, since its value depends on the build.
        EXPECT_TRUE(entry.modified.has_value());
    }
}

TEST(LanAssetTable, HoldsExactlyTheFilesOfThePageBuild) {
    const fs::path dist = MOVANITH_WEB_DIST;
    std::map<std::string, std::string> on_disk;
    for (const auto& item : fs::recursive_directory_iterator(dist)) {
        if (item.is_regular_file()) {
            // Binary mode keeps the bytes as they are; text mode would convert line ends on
            // Windows and make equal files differ.
            std::ifstream in(item.path(), std::ios::binary);
            std::ostringstream bytes;
            // For an empty file this sets the fail bit of the string stream, because no character
            // was inserted, but str() still gives the correct empty text.
            bytes << in.rdbuf();
            // Turns the path on disk into the form used in the table: relative to the build
            // directory and with forward slashes on every platform, such as assets/a.js.
            on_disk[item.path().lexically_relative(dist).generic_string()] = bytes.str();
        }
    }
    std::map<std::string, std::string> embedded;
    for (const auto& entry : lan_asset_table()) {
        embedded[std::string(entry.path)] = std::string(entry.contents);
    }
    // Comparing whole maps finds files that are missing, left over or changed, by name and by
    // content.
    EXPECT_EQ(embedded, on_disk);
    // Two empty maps would also be equal, so the files that have to exist are named here.
    for (const char* required : {"index.html", "mobile.html", "favicon.svg"}) {
        EXPECT_TRUE(embedded.contains(required)) << required;
    }
}

TEST(DesktopAssetProvider, EveryFileDecompressesToItsPlainBytes) {
    const auto& provider = desktop_asset_provider();
    const auto stored = provider.iterate();
    ASSERT_EQ(stored.size(), lan_asset_table().size());
    std::set<std::string_view> keys;
    for (const auto& asset : stored) {
        keys.insert(asset.key);
    }
    // A repeated key would make the set smaller than the list. Together with the equal sizes above
    // and the lookup of each table entry below, this shows that both sides hold the same files one
    // to one.
    EXPECT_EQ(keys.size(), stored.size());
    std::size_t plain_total = 0;
    std::size_t compressed_total = 0;
    for (const auto& entry : lan_asset_table()) {
        const std::string key = "/" + std::string(entry.path);
        SCOPED_TRACE(key);
        const DesktopAsset* asset = provider.find(key);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->key, key);
        const auto plain = provider.get(key);
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(*plain, entry.contents);
        plain_total += entry.contents.size();
        compressed_total += asset->compressed.size();
    }
    // Compares the totals and not each file, because a very small file can grow when it is
    // compressed.
    EXPECT_LT(compressed_total, plain_total);
}

// Lookup is by exact key: no case folding, no clean-up of slashes and no default page. The bare
// "/" therefore finds nothing here; page_key_from_uri turns it into "/index.html" before a lookup.
TEST(DesktopAssetProvider, UnknownKeysFindNothing) {
    const auto& provider = desktop_asset_provider();
    for (const char* key : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/assets",
                            "/assets/", "/missing.js", "//index.html"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(provider.find(key), nullptr);
        EXPECT_FALSE(provider.get(key).has_value());
    }
}

TEST(DesktopAssetProvider, ScriptHashesAreTheSortedDigestsOfEveryScript) {
    const auto& provider = desktop_asset_provider();
    const auto list = provider.script_hash_list();
    // A multiset keeps repeats, so two scripts with identical bytes must also appear twice in the
    // provider's list.
    std::multiset<std::string> expected;
    for (const auto& entry : lan_asset_table()) {
        if (entry.path.ends_with(".js")) {
            expected.insert(script_hash_of(entry.contents));
        }
    }
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    EXPECT_EQ(std::multiset<std::string>(list.begin(), list.end()), expected);
    for (const auto hash : list) {
        // The opening quote and sha256- take 8 characters, the base64 text 44 and the closing
        // quote 1, which makes 53. A 32-byte digest leaves two bytes for the last base64 group, so
        // the text ends in exactly one equals sign.
        EXPECT_EQ(hash.size(), 53u) << hash;
        EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
    }
    for (const char* page : {"/index.html", "/mobile.html"}) {
        SCOPED_TRACE(page);
        // Neither page adds hashes of its own, so what script_hashes returns for it must be the
        // common list, in the same order.
        EXPECT_TRUE(provider.page_hash_list(page).empty());
        const auto all = provider.script_hashes(page);
        EXPECT_TRUE(std::equal(all.begin(), all.end(), list.begin(), list.end()));
    }
}

TEST(PageBuild, EveryReferencedAssetIsEmbedded) {
    // Absolute ("/assets/x.js"), root-relative ("assets/x.js") and sibling ("./x.js") names.
    const std::regex asset_name(R"((?:/|\b)assets/([A-Za-z0-9_.-]+\.(?:js|css)))");
    // The quotes on both sides limit this to names written as string literals.
    const std::regex sibling_name(R"(["'`]\./([A-Za-z0-9_.-]+\.(?:js|css))["'`])");
    // Counts matches so that patterns which no longer fit the build output fail the test at the
    // end, where they would otherwise pass with nothing checked.
    std::size_t references = 0;
    for (const auto& entry : lan_asset_table()) {
        if (!entry.path.ends_with(".html") && !entry.path.ends_with(".js") &&
            !entry.path.ends_with(".css")) {
            continue;
        }
        // The regex iterators keep pointing into this string, so it has to outlive the loops
        // below.
        const std::string text(entry.contents);
        for (const std::regex* pattern : {&asset_name, &sibling_name}) {
            // A sibling name is relative to the file that contains it, so it means assets/ only
            // when that file lies there itself.
            if (pattern == &sibling_name && !entry.path.starts_with("assets/")) {
                continue;
            }
            for (auto it = std::sregex_iterator(text.begin(), text.end(), *pattern);
                 it != std::sregex_iterator(); ++it) {
                const std::string name = "assets/" + (*it)[1].str();
                EXPECT_NE(lan_entry(name), nullptr) << entry.path << " names " << name;
                ++references;
            }
        }
    }
    EXPECT_GE(references, 6u); // both documents name a script, a preload and two stylesheets
}

// The elements of a document in order: its scripts, their preloads, then the two stylesheets.
std::vector<std::string> head_links(const std::string& html) {
    const std::regex link(R"re(<(script|link)\b([^>]*)>)re");
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), link);
         it != std::sregex_iterator(); ++it) {
        const std::string attributes = (*it)[2].str();
        std::smatch target;
        // The delimiter re is needed because the pattern contains a parenthesis followed by a
        // quote, which would end a plain raw string. Tags without src or href are left out of the
        // result.
        if (std::regex_search(attributes, target, std::regex(R"re((?:src|href)="([^"]*)")re"))) {
            std::string kind = (*it)[1].str();
            // The kind starts as the tag name and is replaced for the three rel values known here;
            // another link stays "link". The quote is optional because HTML allows attribute
            // values without one.
            if (std::regex_search(attributes, std::regex(R"(rel="?modulepreload)"))) {
                kind = "modulepreload";
            } else if (std::regex_search(attributes, std::regex(R"(rel="?stylesheet)"))) {
                kind = "stylesheet";
            } else if (std::regex_search(attributes, std::regex(R"(rel="?icon)"))) {
                kind = "icon";
            }
            const bool crossorigin = attributes.find("crossorigin") != std::string::npos;
            std::string name = target[1].str();
            // Replaces the eight-character content hash with # so that the expected lists survive
            // a rebuild: format-AbC12_x9.js becomes format-#.js. In get-styles-AbC12_x9.js the
            // first hyphen does not match, because no dot follows eight characters later, so only
            // the hash is replaced.
            name = std::regex_replace(name, std::regex(R"(-[A-Za-z0-9_-]{8}\.)"), "-#.");
            found.push_back(kind + " " + name + (crossorigin ? " crossorigin" : ""));
        }
    }
    return found;
}

TEST(PageBuild, DocumentsLoadTheirScriptSharedChunkAndStyles) {
    const std::string desktop = document("index.html");
    const std::string phone = document("mobile.html");
    // The complete list is compared in document order, so an additional, missing or moved tag
    // fails the test.
    EXPECT_EQ(head_links(desktop), (std::vector<std::string>{
                                       "icon /favicon.svg",
                                       "script /assets/desktop-#.js crossorigin",
                                       "modulepreload /assets/format-#.js crossorigin",
                                       // What the desktop shares with the tooltip machinery,
                                       // which loads on a first hover.
                                       "modulepreload /assets/get-styles-#.js crossorigin",
                                       "stylesheet /assets/format-#.css crossorigin",
                                       "stylesheet /assets/desktop-#.css crossorigin",
                                   }));
    EXPECT_EQ(head_links(phone), (std::vector<std::string>{
                                     "icon /favicon.svg",
                                     // The pairing check and first requests, which import
                                     // nothing and so run as soon as they arrive.
                                     "script /assets/early-#.js crossorigin",
                                     "script /assets/mobile-#.js crossorigin",
                                     "modulepreload /assets/format-#.js crossorigin",
                                     "stylesheet /assets/format-#.css crossorigin",
                                     "stylesheet /assets/mobile-#.css crossorigin",
                                 }));
    for (const std::string* html : {&desktop, &phone}) {
        EXPECT_NE(html->find("<html lang=\"en\">"), std::string::npos);
        EXPECT_NE(html->find("<title>Movanith</title>"), std::string::npos);
        EXPECT_NE(html->find("<div id=\"app\"></div>"), std::string::npos);
        EXPECT_EQ(html->find("<style"), std::string::npos);
        // Every script has a source: nothing inline.
        EXPECT_FALSE(std::regex_search(*html, std::regex(R"(<script(?![^>]*\bsrc=)[^>]*>)")));
    }
    // The closing quote is part of the text searched for, so the longer viewport value of the
    // phone page would not match here.
    EXPECT_NE(desktop.find(R"(content="width=device-width, initial-scale=1.0")"),
              std::string::npos);
    EXPECT_NE(phone.find(R"(content="width=device-width, initial-scale=1.0, viewport-fit=cover")"),
              std::string::npos);
    EXPECT_NE(phone.find(R"(<meta name="theme-color" content="#0F1117")"), std::string::npos);
    EXPECT_NE(phone.find(R"(<meta name="apple-mobile-web-app-status-bar-style" )"
                         R"(content="black-translucent")"),
              std::string::npos);
    EXPECT_EQ(desktop.find("theme-color"), std::string::npos);
}

} // namespace
} // namespace movanith::context
