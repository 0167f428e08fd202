// Turns the front-end build output into the two embedded copies: a C++ source with the LAN table
// (plain bytes, times, MIME type, SHA-256, sorted by path) and one with the desktop copy (Brotli
// bytes under "/" + path, a perfect-hash map, the script hash list and the page hash lists).
//
//   movanith_embed_assets <output folder> <lan table .cpp> <desktop table .cpp>

#include "context/asset_hash.hpp"

#include <brotli/encode.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Digest = std::array<std::uint8_t, SHA256_DIGEST_LENGTH>;

struct File {
    std::string path; // relative, "/" separated
    std::string bytes;
    std::optional<std::uint64_t> modified;
    std::optional<std::uint64_t> created;
    Digest digest{};
};

std::string_view mime_type(std::string_view path) {
    const auto ends_with = [&](std::string_view suffix) { return path.ends_with(suffix); };
    if (ends_with(".html")) {
        return "text/html";
    }
    if (ends_with(".js")) {
        return "text/javascript";
    }
    if (ends_with(".css")) {
        return "text/css";
    }
    if (ends_with(".svg")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

void file_times(const fs::path& path, File& file) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME | STATX_BTIME, &info) != 0) {
        return;
    }
    if ((info.stx_mask & STATX_MTIME) != 0 && info.stx_mtime.tv_sec >= 0) {
        file.modified = static_cast<std::uint64_t>(info.stx_mtime.tv_sec);
    }
    if ((info.stx_mask & STATX_BTIME) != 0 && info.stx_btime.tv_sec >= 0) {
        file.created = static_cast<std::uint64_t>(info.stx_btime.tv_sec);
    }
}

std::vector<File> read_output(const fs::path& root) {
    std::vector<File> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) {
            continue;
        }
        File file;
        file.path = item.path().lexically_relative(root).generic_string();
        file.bytes = read_file(item.path());
        file_times(item.path(), file);
        SHA256(reinterpret_cast<const unsigned char*>(file.bytes.data()), file.bytes.size(),
               file.digest.data());
        files.push_back(std::move(file));
    }
    // std::string compares bytes as unsigned values, which is the table's order.
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.path < b.path; });
    if (files.empty()) {
        throw std::runtime_error("no files in " + root.string());
    }
    return files;
}

std::string brotli(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string script_hash(const Digest& digest) {
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
    const int length = EVP_EncodeBlock(base64.data(), digest.data(), digest.size());
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), length) + "'";
}

// A C++ string literal of any bytes, split into adjacent literals of bounded line length.
void write_literal(std::ostream& out, std::string_view bytes) {
    constexpr std::size_t line_limit = 16384;
    std::size_t line = 0;
    out << '"';
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (line >= line_limit) {
            out << "\"\n\"";
            line = 0;
        }
        if (byte == '"' || byte == '\\' || byte == '?') {
            out << '\\' << c;
            line += 2;
        } else if (byte >= 0x20 && byte < 0x7f) {
            out << c;
            line += 1;
        } else {
            const char octal[] = {'\\', static_cast<char>('0' + ((byte >> 6) & 7)),
                                  static_cast<char>('0' + ((byte >> 3) & 7)),
                                  static_cast<char>('0' + (byte & 7)), '\0'};
            out << octal;
            line += 4;
        }
    }
    out << '"';
}

void write_optional(std::ostream& out, const std::optional<std::uint64_t>& value) {
    if (value) {
        out << "std::uint64_t{" << *value << "}";
    } else {
        out << "std::nullopt";
    }
}

void write_file(const fs::path& path, const std::string& text) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, path);
}

constexpr std::string_view header =
    "// Generated by movanith_embed_assets from the front-end build "
    "output; do not edit.\n"
    "#include \"context/embedded_assets_data.hpp\"\n\n"
    "#include <cstdint>\n#include <optional>\n\n"
    "namespace movanith::context::generated {\n\nnamespace {\n\n";

std::string lan_source(const std::vector<File>& files) {
    std::ostringstream out;
    out << header;
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "constexpr char contents_" << i << "[] = ";
        write_literal(out, files[i].bytes);
        out << ";\n\n";
    }
    out << "constexpr LanAsset table[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const File& file = files[i];
        out << "    {";
        write_literal(out, file.path);
        out << ", ";
        write_optional(out, file.modified);
        out << ", ";
        write_optional(out, file.created);
        out << ", \"" << mime_type(file.path) << "\", {";
        for (std::size_t b = 0; b < file.digest.size(); ++b) {
            out << (b ? "," : "") << static_cast<unsigned>(file.digest[b]);
        }
        out << "}, {contents_" << i << ", " << file.bytes.size() << "}},\n";
    }
    out << "};\n\n} // namespace\n\n"
        << "constinit const std::span<const LanAsset> lan_assets{table};\n\n"
        << "} // namespace movanith::context::generated\n";
    return std::move(out).str();
}

// The smallest seed under which every key has a slot of its own, in twice as many slots as keys
// (rounded up to a power of two).
std::pair<std::uint64_t, std::vector<std::int32_t>>
perfect_hash(const std::vector<std::string>& keys) {
    std::size_t size = 1;
    while (size < 2 * keys.size()) {
        size <<= 1;
    }
    for (std::uint64_t seed = 0;; ++seed) {
        std::vector<std::int32_t> slots(size, -1);
        bool collided = false;
        for (std::size_t i = 0; i < keys.size() && !collided; ++i) {
            auto& slot = slots[movanith::context::asset_key_hash(keys[i], seed) & (size - 1)];
            collided = slot >= 0;
            slot = static_cast<std::int32_t>(i);
        }
        if (!collided) {
            return {seed, std::move(slots)};
        }
        if (seed > 1'000'000) {
            size <<= 1; // keep the search short for unlucky key sets
            seed = 0;
        }
    }
}

std::string desktop_source(const std::vector<File>& files) {
    std::vector<std::string> keys;
    std::vector<std::string> hashes;
    for (const File& file : files) {
        keys.push_back("/" + file.path);
        if (file.path.ends_with(".js")) {
            hashes.push_back(script_hash(file.digest));
        }
    }
    std::sort(hashes.begin(), hashes.end());
    const auto [seed, slots] = perfect_hash(keys);

    std::ostringstream out;
    out << header;
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "constexpr char compressed_" << i << "[] = ";
        write_literal(out, brotli(files[i].bytes));
        out << ";\n\n";
    }
    out << "constexpr DesktopAsset assets[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {";
        write_literal(out, keys[i]);
        out << ", {compressed_" << i << ", sizeof compressed_" << i << " - 1}, "
            << files[i].bytes.size() << "},\n";
    }
    out << "};\n\nconstexpr std::int32_t slots[] = {";
    for (std::size_t i = 0; i < slots.size(); ++i) {
        out << (i ? ", " : "") << slots[i];
    }
    out << "};\n\n";
    if (!hashes.empty()) {
        out << "constexpr std::string_view hashes[] = {\n";
        for (const auto& hash : hashes) {
            out << "    \"" << hash << "\",\n";
        }
        out << "};\n\n";
    }
    std::vector<std::string> pages;
    for (const File& file : files) {
        if (file.path.ends_with(".html")) {
            pages.push_back("/" + file.path);
        }
    }
    if (!pages.empty()) {
        out << "constexpr PageHashList pages[] = {\n";
        for (const auto& page : pages) {
            out << "    {";
            write_literal(out, page);
            out << ", {}},\n";
        }
        out << "};\n\n";
    }
    out << "} // namespace\n\n"
        << "constinit const std::span<const DesktopAsset> desktop_assets{assets};\n"
        << "constinit const std::uint64_t desktop_hash_seed = " << seed << "u;\n"
        << "constinit const std::span<const std::int32_t> desktop_hash_slots{slots};\n"
        << "constinit const std::span<const std::string_view> script_hashes"
        << (hashes.empty() ? "{}" : "{hashes}") << ";\n"
        << "constinit const std::span<const PageHashList> page_hash_lists"
        << (pages.empty() ? "{}" : "{pages}") << ";\n\n"
        << "} // namespace movanith::context::generated\n";
    return std::move(out).str();
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: movanith_embed_assets <output folder> <lan .cpp> <desktop .cpp>\n";
        return 2;
    }
    try {
        const auto files = read_output(argv[1]);
        write_file(argv[2], lan_source(files));
        write_file(argv[3], desktop_source(files));
    } catch (const std::exception& error) {
        std::cerr << "movanith_embed_assets: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
