// The Cast frame reader and the reply readers on arbitrary bytes read as a stream of frames:
// no length past the cap is ever taken, and what decodes encodes back to the same message.

#include "cast/chromecast/frame.hpp"
#include "cast/chromecast/messages.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace movanith::chromecast;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    while (stream.size() >= frame_header_size) {
        auto length = frame_body_length(stream.substr(0, frame_header_size));
        if (!length) {
            return 0;
        }
        if (*length > max_frame_body) {
            std::abort();
        }
        stream.remove_prefix(frame_header_size);
        if (stream.size() < *length) {
            return 0;
        }
        auto frame = decode_cast_message(stream.substr(0, *length));
        stream.remove_prefix(*length);
        if (!frame) {
            continue;
        }
        auto bytes = encode_cast_frame(*frame);
        if (bytes) {
            auto again = decode_cast_message(std::string_view(*bytes).substr(frame_header_size));
            if (!again || again->payload != frame->payload ||
                again->name_space != frame->name_space || again->source_id != frame->source_id) {
                std::abort();
            }
        }
        auto payload = read_json_payload(*frame);
        if (!payload) {
            continue;
        }
        (void)reply_request_id(*payload);
        (void)expect_reply_type(*payload, "RECEIVER_STATUS");
        (void)read_running_apps(*payload);
        (void)read_media_entries(*payload);
    }
    return 0;
}
