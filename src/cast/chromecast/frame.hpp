#pragma once

// Cast v2 framing: a 4-byte big-endian length, then one protobuf CastMessage addressed from a
// sender id to a receiver id within a namespace, with a text (JSON) or binary payload.

#include "util/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace movanith::chromecast {

// The largest message body accepted or sent; a longer declared length is refused before
// anything of the body is read.
inline constexpr std::size_t max_frame_body = 65536;
inline constexpr std::size_t frame_header_size = 4;

enum class PayloadType { String, Binary };

struct CastFrame {
    std::string source_id;
    std::string destination_id;
    std::string name_space;
    PayloadType payload_type = PayloadType::String;
    std::string payload; // the text or the binary bytes
};

// The whole frame: header and body. Fails with "frame too large" over the cap.
util::Result<std::string> encode_cast_frame(const CastFrame& frame);

// The body length a header declares; a length over the cap is refused ("frame too large").
util::Result<std::size_t> frame_body_length(std::string_view header);

// One CastMessage body; bytes that are no CastMessage (or of another protocol version) fail.
util::Result<CastFrame> decode_cast_message(std::string_view body);

} // namespace movanith::chromecast
