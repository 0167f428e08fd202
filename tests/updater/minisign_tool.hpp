#pragma once

// Keys and signatures made by Debian's minisign at test time, and its own verdict on them.

#include <filesystem>
#include <string>
#include <string_view>

namespace movanith::test {

struct MinisignKeyPair {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_text; // the public key file as written
    std::string setting;     // standard base64 of public_text, as the updater's key setting
};

// A key pair without a password in `dir`, files named after `name`.
MinisignKeyPair make_minisign_keys(const std::filesystem::path& dir, std::string_view name);

// Signs `file` and returns the signature file's text. `legacy` signs the file itself ("Ed")
// instead of its hash ("ED").
std::string minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                          bool legacy = false, std::string_view trusted_comment = "tc");

// minisign -V on the signature text (written beside the file).
bool minisign_accepts(const MinisignKeyPair& keys, const std::filesystem::path& file,
                      std::string_view signature_text);

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text); // throws on bad input

void write_file(const std::filesystem::path& path, std::string_view bytes);

} // namespace movanith::test
