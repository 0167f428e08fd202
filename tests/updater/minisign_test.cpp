/*
 * Checks the parsing of minisign public keys and the verification of signatures against keys and
 * signatures made during the run. The fixture creates two key pairs once in a temporary directory,
 * and the tests only read them. Signature texts are split into lines, changed in one place,
 * joined, encoded again and given to verify_minisign; the minisign tool judges the same text, and
 * both verdicts must agree. Keys and signatures are base64 twice over: the whole text is encoded,
 * and so are the binary lines inside it.
 */
#include "features/updater/minisign.hpp"
#include "minisign_tool.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace movanith::updater {
namespace {

using test::base64_decode;
using test::base64_encode;

// Splits text in which each line ends in a line feed, and drops the line feeds: "a\nb\n" gives "a"
// and "b", and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

// The reverse of lines_of: each line gets its line feed back, including the last.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) {
        text += l + "\n";
    }
    return text;
}

// A view of the string's bytes, not a copy, so the string has to outlive the span. A temporary
// passed within a call lives until that whole expression ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Makes the keys once for the suite. The two pairs are independent, so a test can check a
// signature made with one against the public key of the other.
class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new test::TempDir("movanith-minisign");
        a_ = new test::MinisignKeyPair(test::make_minisign_keys(dir_->path(), "a"));
        b_ = new test::MinisignKeyPair(test::make_minisign_keys(dir_->path(), "b"));
    }
    static void TearDownTestSuite() {
        delete a_;
        delete b_;
        delete dir_;
    }
    static inline test::TempDir* dir_ = nullptr;
    static inline test::MinisignKeyPair* a_ = nullptr;
    static inline test::MinisignKeyPair* b_ = nullptr;
};

TEST_F(Minisign, ReadsTheKeySettingAsMinisignWritesIt) {
    auto key = parse_minisign_public_key(a_->setting);
    ASSERT_TRUE(key) << key.error().message;
    std::string key_line = base64_decode(lines_of(a_->public_text)[1]);
    EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), key_line.substr(2, 8));
    EXPECT_EQ(std::string(key->key.begin(), key->key.end()), key_line.substr(10));
}

TEST_F(Minisign, RefusesMalformedKeys) {
    auto lines = lines_of(a_->public_text);
    std::string key_line = base64_decode(lines[1]);
    struct Case {
        const char* name;
        std::string setting;
    } cases[] = {
        {"empty", ""},
        {"not base64", "not a key!"},
        {"line break inside the base64", a_->setting.substr(0, 40) + "\n" + a_->setting.substr(40)},
        {"raw key text", a_->public_text},
        {"one line", base64_encode(lines[1] + "\n")},
        {"no final line feed", base64_encode(lines[0] + "\n" + lines[1])},
        {"three lines", base64_encode(a_->public_text + "extra\n")},
        {"comment without its prefix", base64_encode("comment\n" + lines[1] + "\n")},
        {"short key",
         base64_encode(lines[0] + "\n" + base64_encode(key_line.substr(0, 41)) + "\n")},
        {"other algorithm",
         base64_encode(lines[0] + "\n" + base64_encode("ED" + key_line.substr(2)) + "\n")},
    };
    // The cases start from the valid key and mostly break one rule each. The short key keeps 41 of
    // the 42 decoded bytes (2 + 8 + 32), so it lacks one.
    for (const auto& c : cases) {
        EXPECT_FALSE(parse_minisign_public_key(c.setting)) << c.name;
    }
}

// Every verdict is also the minisign tool's own.
TEST_F(Minisign, VerdictsMatchTheTool) {
    auto key_a = parse_minisign_public_key(a_->setting).value();
    // Held in memory for verify_minisign and written to a file for the tool, so both judge the
    // same bytes.
    const std::string content = "package \x00\x01\x02 bytes\n";
    auto file = dir_->path() / "package";
    test::write_file(file, content);
    auto empty = dir_->path() / "empty";
    test::write_file(empty, "");

    std::string sig_ed = test::minisign_sign(*a_, file, false, "timestamp:1 file:package");
    // The third argument selects the legacy signature format, which signs the file itself rather
    // than its hash.
    std::string sig_legacy = test::minisign_sign(*a_, file, true);
    std::string sig_b = test::minisign_sign(*b_, file);
    std::string sig_empty = test::minisign_sign(*a_, empty);
    // The key id of the first pair, taken from its public key line. A signature line has its id at
    // the same offset.
    std::string a_id = base64_decode(lines_of(a_->public_text)[1]).substr(2, 8);

    using Edit = std::function<void(std::vector<std::string>&)>;
    // `edit` gets the four lines of the signature text: 0 the untrusted comment, 1 the signature,
    // 2 the trusted comment, 3 the global signature. `valid` is the verdict expected of both
    // verify_minisign and the tool.
    struct Case {
        const char* name;
        const std::string* signature;
        Edit edit;
        bool valid;
        std::string expected_error = {};
    } cases[] = {
        {"hashed", &sig_ed, [](auto&) {}, true},
        {"legacy", &sig_legacy, [](auto&) {}, true},
        {"another key", &sig_b, [](auto&) {}, false, "signature was made with another key"},
        {"another key's signature under this key's id", &sig_b,
         [&](auto& l) {
             // With the id replaced, the signature no longer fails as one made with another key,
             // so the check of the signature itself has to refuse it.
             std::string raw = base64_decode(l[1]);
             raw.replace(2, 8, a_id);
             l[1] = base64_encode(raw);
         },
         false, "signature does not match the package"},
        {"changed trusted comment", &sig_ed,
         [](auto& l) { l[2] = "trusted comment: timestamp:2 file:package"; }, false,
         "trusted comment signature is not valid"},
        {"changed untrusted comment", &sig_ed,
         [](auto& l) { l[0] = "untrusted comment: anything at all"; }, true},
        {"flipped bit in the signature", &sig_ed,
         [](auto& l) {
             std::string raw = base64_decode(l[1]);
             // Offset 20 lies in the signature proper, which follows two algorithm bytes and eight
             // id bytes.
             raw[20] ^= 1;
             l[1] = base64_encode(raw);
         },
         false, "signature does not match the package"},
        {"flipped bit in the global signature", &sig_ed,
         [](auto& l) {
             std::string raw = base64_decode(l[3]);
             // The global signature line has no algorithm or id in front, so byte 0 is already
             // part of the signature.
             raw[0] ^= 1;
             l[3] = base64_encode(raw);
         },
         false, "trusted comment signature is not valid"},
        {"legacy signature relabelled as hashed", &sig_legacy,
         [](auto& l) {
             std::string raw = base64_decode(l[1]);
             // Turns the algorithm "Ed" into "ED", which makes the verifier hash the content
             // first. The signature was made over the content itself and so cannot match.
             raw[1] = 'D';
             l[1] = base64_encode(raw);
         },
         false, "signature does not match the package"},
        {"unknown algorithm", &sig_ed,
         [](auto& l) {
             std::string raw = base64_decode(l[1]);
             raw[0] = 'X';
             l[1] = base64_encode(raw);
         },
         false, "unsupported signature algorithm"},
        {"short signature line", &sig_ed,
         [](auto& l) { l[1] = base64_encode(base64_decode(l[1]).substr(0, 73)); }, false,
         "signature line is malformed"},
        {"no trusted comment prefix", &sig_ed, [](auto& l) { l[2] = "comment: x"; }, false,
         "signature has no trusted comment line"},
        {"no untrusted comment prefix", &sig_ed, [](auto& l) { l[0] = "comment: x"; }, false,
         "signature has no untrusted comment line"},
        {"missing line", &sig_ed, [](auto& l) { l.pop_back(); }, false,
         "signature is not four lines"},
        {"padding removed", &sig_ed, [](auto& l) { l[3].erase(l[3].find('=')); }, false,
         "global signature line is malformed"},
    };
    for (const auto& c : cases) {
        // Each case edits a fresh copy, so changes do not carry over to later cases that use the
        // same signature.
        auto lines = lines_of(*c.signature);
        c.edit(lines);
        std::string text = join_lines(lines);
        // verify_minisign takes the text in base64, while the tool below takes it as it is.
        auto verdict = verify_minisign(key_a, base64_encode(text), bytes(content));
        EXPECT_EQ(verdict.has_value(), c.valid) << c.name;
        if (!verdict && !c.expected_error.empty()) {
            EXPECT_EQ(verdict.error().message, c.expected_error) << c.name;
        }
        EXPECT_EQ(test::minisign_accepts(*a_, file, text), c.valid) << c.name << " (minisign)";
    }

    // A changed byte of the package.
    std::string changed = content;
    // Flips one bit of the fourth byte, turning the "k" of "package" into "K" and leaving the
    // length unchanged.
    changed[3] ^= 0x20;
    EXPECT_EQ(verify_minisign(key_a, base64_encode(sig_ed), bytes(changed)).error().message,
              "signature does not match the package");
    EXPECT_FALSE(verify_minisign(key_a, base64_encode(sig_legacy), bytes(changed)));
    // The tool reads files, so the changed content needs a file of its own.
    auto changed_file = dir_->path() / "changed";
    test::write_file(changed_file, changed);
    EXPECT_FALSE(test::minisign_accepts(*a_, changed_file, sig_ed));
    EXPECT_FALSE(test::minisign_accepts(*a_, changed_file, sig_legacy));

    // An empty package signs and verifies like any other.
    EXPECT_TRUE(verify_minisign(key_a, base64_encode(sig_empty), bytes(std::string())));
    EXPECT_TRUE(test::minisign_accepts(*a_, empty, sig_empty));
    // The signature of the empty package must not cover a package that has content.
    EXPECT_FALSE(verify_minisign(key_a, base64_encode(sig_empty), bytes(content)));
    EXPECT_FALSE(test::minisign_accepts(*a_, file, sig_empty));
}

TEST_F(Minisign, RefusesSignaturesThatAreNotStrictBase64) {
    // These cases leave the signature text itself intact and disturb just its outer encoding, or
    // leave that encoding out.
    auto key_a = parse_minisign_public_key(a_->setting).value();
    auto file = dir_->path() / "strict";
    test::write_file(file, "x");
    std::string sig = base64_encode(test::minisign_sign(*a_, file));
    std::string last_char_changed = sig;
    // "==" ends the text; the character before it holds 4 bits that must be zero.
    std::size_t pos = last_char_changed.size() - 3;
    last_char_changed[pos] = last_char_changed[pos] == 'A' ? 'B' : 'A';
    const std::string cases[] = {
        "",
        sig + "\n",
        " " + sig,
        sig.substr(0, 40) + "\n" + sig.substr(40),
        sig.substr(0, sig.size() - 1),
        last_char_changed,
        test::minisign_sign(*a_, file), // the raw text, not base64 of it
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verify_minisign(key_a, c, bytes(std::string("x")))) << c;
    }
    // The untouched signature is accepted, so the refusals above come from the changes and not
    // from a bad signature or key.
    EXPECT_TRUE(verify_minisign(key_a, sig, bytes(std::string("x"))));
}

} // namespace
} // namespace movanith::updater
