/*
 * Parses a minisign public key and checks data against a minisign signature with libsodium. Key
 * and signature each arrive as base64 of a whole text file, so decoding happens in two layers:
 * first the file, then the base64 lines inside it. verify_minisign checks form, algorithm and key
 * id, then the signature over the data, then the global signature that covers the trusted comment,
 * and succeeds only when they all pass.
 */
#include "features/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace movanith::updater {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

bool sodium_ready() {
    // sodium_init gives 0 on success, 1 when already initialised and -1 on failure. The static
    // keeps the first outcome, so a failure is not retried.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Standard base64 with padding and nothing else: no blanks, no line breaks, no stray bits.
std::optional<std::vector<std::uint8_t>> base64_strict(std::string_view text) {
    // Four characters carry three bytes, and the extra 3 cover a length that is not a multiple of
    // four. A key line of 56 characters gets 45 bytes of room and fills 42.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // Because `end` is passed, libsodium reports unread trailing characters through it and not as
    // an error, hence the second comparison.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

// Splits text into lines each ended by a line feed; nothing when the last line has none.
std::optional<std::vector<std::string_view>> lf_lines(std::string_view text) {
    // The lines are views into `text`, so the decoded buffer must outlive them. "a\nb\n" gives two
    // lines, "a\nb" gives nothing, and empty text gives an empty list, which callers refuse by its
    // count.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) {
            return std::nullopt;
        }
        lines.push_back(text.substr(0, lf));
        text.remove_prefix(lf + 1);
    }
    return lines;
}

} // namespace

util::Result<MinisignPublicKey> parse_minisign_public_key(std::string_view setting) {
    auto text = base64_strict(setting);
    if (!text) {
        return util::fail("public key is not base64");
    }
    auto lines =
        lf_lines(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!lines || lines->size() != 2 || !(*lines)[0].starts_with(untrusted_prefix)) {
        return util::fail("public key is not a comment line and a key line");
    }
    auto key = base64_strict((*lines)[1]);
    // 42 bytes: a two-letter algorithm, an 8-byte key id and the 32-byte Ed25519 key, copied below
    // from offsets 2 and 10.
    if (!key || key->size() != 2 + 8 + 32) {
        return util::fail("public key line is not a minisign key");
    }
    if ((*key)[0] != 'E' || (*key)[1] != 'd') {
        return util::fail("public key has an unsupported signature algorithm");
    }
    MinisignPublicKey out;
    std::copy_n(key->begin() + 2, 8, out.key_id.begin());
    std::copy_n(key->begin() + 10, 32, out.key.begin());
    return out;
}

util::Status verify_minisign(const MinisignPublicKey& key, std::string_view signature,
                             std::span<const std::uint8_t> data) {
    if (!sodium_ready()) {
        return util::fail("cannot initialise libsodium");
    }
    auto text = base64_strict(signature);
    if (!text) {
        return util::fail("signature is not base64");
    }
    auto lines =
        lf_lines(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    if (!lines || lines->size() != 4) {
        return util::fail("signature is not four lines");
    }
    const auto& l = *lines;
    if (!l[0].starts_with(untrusted_prefix)) {
        return util::fail("signature has no untrusted comment line");
    }
    if (!l[2].starts_with(trusted_prefix)) {
        return util::fail("signature has no trusted comment line");
    }
    auto sig = base64_strict(l[1]);
    // 74 bytes: algorithm, key id and the 64-byte Ed25519 signature.
    if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) {
        return util::fail("signature line is malformed");
    }
    auto global = base64_strict(l[3]);
    if (!global || global->size() != crypto_sign_BYTES) {
        return util::fail("global signature line is malformed");
    }
    bool prehashed = false;
    // "ED" marks a signature over the BLAKE2b hash of the data, "Ed" one over the data itself.
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        prehashed = true;
    } else if (!((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
        return util::fail("unsupported signature algorithm");
    }
    // The id proves nothing by itself; it tells a wrong key apart from damaged data before the
    // costly check.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
        return util::fail("signature was made with another key");
    }
    const std::uint8_t* sig_bytes = sig->data() + 10;

    int verdict;
    if (prehashed) {
        // The hash must have the full 64 bytes and no key, as the signer made it, or the
        // verification fails.
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        verdict = crypto_sign_verify_detached(sig_bytes, hash.data(), hash.size(), key.key.data());
    } else {
        verdict = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
    }
    if (verdict != 0) {
        return util::fail("signature does not match the package");
    }

    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, which ties the comment to this signature. For the comment text "v1" that makes 66
    // signed bytes.
    std::string_view trusted = l[2].substr(trusted_prefix.size());
    std::vector<std::uint8_t> signed_comment(sig_bytes, sig_bytes + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                    key.key.data()) != 0) {
        return util::fail("trusted comment signature is not valid");
    }
    return {};
}

} // namespace movanith::updater
