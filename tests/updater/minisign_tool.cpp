/*
 * Drives the minisign command line for the updater tests: it makes key pairs, signs files and asks
 * minisign whether a signature holds. Results pass through files, since minisign writes its keys
 * and signatures to disk and the helpers read them back as text. Signing and checking both take
 * the key pair made first. The base64 helpers use libsodium's standard alphabet with padding, in
 * which the key setting is written.
 */
#include "minisign_tool.hpp"

#include "platform/process.hpp"
#include "support/tool_run.hpp"
#include "util/text.hpp"

#include <sodium.h>

#include <fstream>
#include <stdexcept>
#include <vector>

namespace movanith::test {

namespace {

// With `ok` null a failing exit throws with minisign's output; otherwise the verdict goes to
// `*ok`. Failing to run the tool at all throws either way.
std::string run_minisign(const std::vector<std::string>& args, bool* ok = nullptr) {
    auto run = test::run_tool("minisign", args);
    if (!run) {
        throw std::runtime_error("minisign: " + run.error().cause.message);
    }
    if (ok != nullptr) {
        *ok = run->status.success();
    } else if (!run->status.success()) {
        throw std::runtime_error("minisign failed: " + run->err + run->out);
    }
    return run->out;
}

} // namespace

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open is caught here too, because writing to an unopened stream leaves it in a
    // failed state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

MinisignKeyPair make_minisign_keys(const std::filesystem::path& dir, std::string_view name) {
    MinisignKeyPair keys;
    keys.public_file = dir / (std::string(name) + ".pub");
    keys.secret_file = dir / (std::string(name) + ".key");
    // -W leaves out the password, so no prompt can stall the test, and -f overwrites files left by
    // an earlier key of the same name.
    run_minisign(
        {"-G", "-W", "-f", "-p", keys.public_file.string(), "-s", keys.secret_file.string()});
    keys.public_text = util::read_file_bytes(keys.public_file).value();
    keys.setting = base64_encode(keys.public_text);
    return keys;
}

std::string minisign_sign(const MinisignKeyPair& keys, const std::filesystem::path& file,
                          bool legacy, std::string_view trusted_comment) {
    std::filesystem::path sig = file.string() + ".minisig";
    std::vector<std::string> args{"-S",         "-s",          keys.secret_file.string(),
                                  "-m",         file.string(), "-x",
                                  sig.string(), "-t",          std::string(trusted_comment)};
    if (legacy) {
        args.push_back("-l");
    }
    run_minisign(args);
    return util::read_file_bytes(sig).value();
}

bool minisign_accepts(const MinisignKeyPair& keys, const std::filesystem::path& file,
                      std::string_view signature_text) {
    std::filesystem::path sig = file.string() + ".check.minisig";
    write_file(sig, signature_text);
    bool ok = false;
    // Passing `ok` makes a rejected signature a false result instead of an exception.
    run_minisign(
        {"-V", "-q", "-p", keys.public_file.string(), "-m", file.string(), "-x", sig.string()},
        &ok);
    return ok;
}

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts that zero: 3 bytes give 5, of which 4 are text.
    out.resize(out.size() - 1); // the terminating zero
    return out;
}

std::string base64_decode(std::string_view text) {
    // Decoding never grows the data, 4 characters giving at most 3 bytes, so the text's size is
    // enough until the real length is known.
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    // No characters are set to be ignored and no end pointer is taken, so a stray newline or
    // trailing text is an error.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("bad base64 in test");
    }
    out.resize(length);
    return out;
}

} // namespace movanith::test
