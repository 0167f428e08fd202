#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace movanith::util {

bool is_valid_utf8(std::string_view bytes);

// Which characters trim() cuts from both ends.
enum class Blanks {
    SpaceTab,   // " " and "\t": the optional white space of HTTP header values
    AsciiSpace, // " ", "\t", "\n", "\v", "\f", "\r"
    Unicode,    // every White_Space character (U+0085, U+00A0, U+3000…) of valid UTF-8
};

std::string_view trim(std::string_view text, Blanks blanks);

// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string lossy_utf8(std::string_view bytes);

// The longest start of `text` holding at most `characters` code points; it ends before a lead
// byte, so a sequence is never split (of invalid text, each stray byte counts as one).
std::string_view utf8_prefix(std::string_view text, std::size_t characters);

// `text` with its control characters written out, so that a log line carrying text from the
// network stays one line and starts no terminal sequence: C0 and DEL as "\xNN", C1 (U+0080 to
// U+009F, as UTF-8) as "\u00NN"; everything else, invalid bytes included, is kept.
std::string escape_controls(std::string_view text);

// The whole content of a file; none when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

} // namespace movanith::util
