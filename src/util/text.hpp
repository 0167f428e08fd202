#pragma once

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
};

std::string_view trim(std::string_view text, Blanks blanks);

// Invalid sequences become U+FFFD, one per maximal invalid prefix.
std::string lossy_utf8(std::string_view bytes);

// Removes white space (the Unicode White_Space characters) at both ends; bytes that are no valid
// UTF-8 sequence count as other characters.
std::string_view trim_unicode_space(std::string_view text);

// The whole content of a file; none when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

} // namespace movanith::util
