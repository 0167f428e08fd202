// The strict JSON reader on arbitrary bodies: what it accepts must write back to text that it
// reads again to the same value, and the typed member reads must never crash.

#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto json = movanith::util::parse_json_strict(text);
    if (!json) {
        return 0;
    }
    std::string written = movanith::util::json_text(*json);
    auto again = movanith::util::parse_json_strict(written);
    if (!again) {
        std::abort(); // our own output is refused
    }
    if (*again != *json && written.find("\\ufffd") == std::string::npos &&
        written.find("\xef\xbf\xbd") == std::string::npos) {
        std::abort(); // the round trip changed the value (other than replaced invalid UTF-8)
    }
    (void)movanith::util::describe_json_value(*json);
    auto members = movanith::util::JsonMembers::of(*json, "struct ProgressBody", 3);
    if (members) {
        (void)members->required<std::int64_t>(0, "movieId");
        (void)members->optional<std::int64_t>(1, "episode");
        (void)members->required<double>(2, "positionSecs");
        (void)members->optional<std::string>(1, "session");
        (void)members->optional<bool>(0, "flag");
        (void)members->optional<std::uint64_t>(2, "n");
    }
    return 0;
}
