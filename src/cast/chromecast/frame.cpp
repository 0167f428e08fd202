/*
 * Converts between CastFrame and the bytes on the wire. Sending takes one call: encode_cast_frame
 * returns header and body in a single string. Receiving takes two steps: frame_body_length turns
 * the header into a byte count, and decode_cast_message parses the body of that length. The size
 * cap is checked on encoding and on the header, not again while decoding.
 */
#include "cast/chromecast/frame.hpp"

#include "cast_channel.pb.h"

namespace movanith::chromecast {

namespace {

constexpr std::string_view frame_too_large = "frame too large";

} // namespace

util::Result<std::string> encode_cast_frame(const CastFrame& frame) {
    wire::CastMessage message;
    message.set_protocol_version(wire::CastMessage::CASTV2_1_0);
    message.set_source_id(frame.source_id);
    message.set_destination_id(frame.destination_id);
    message.set_namespace_(frame.name_space);
    if (frame.payload_type == PayloadType::Binary) {
        message.set_payload_type(wire::CastMessage::BINARY);
        message.set_payload_binary(frame.payload);
    } else {
        message.set_payload_type(wire::CastMessage::STRING);
        message.set_payload_utf8(frame.payload);
    }
    // The cap counts the body without its header: 65536 bytes pass, 65537 fail.
    const std::size_t size = message.ByteSizeLong();
    if (size > max_frame_body) {
        return util::fail(std::string(frame_too_large));
    }
    std::string bytes(frame_header_size, '\0');
    // Most significant byte first: a body of 300 bytes (0x012c) gets the header 00 00 01 2c.
    for (std::size_t i = 0; i < frame_header_size; ++i) {
        bytes[i] = static_cast<char>((size >> (8 * (frame_header_size - 1 - i))) & 0xff);
    }
    // Appending keeps the header already in the string.
    if (!message.AppendToString(&bytes)) {
        return util::fail("cannot encode message");
    }
    return bytes;
}

util::Result<std::size_t> frame_body_length(std::string_view header) {
    if (header.size() != frame_header_size) {
        return util::fail("truncated frame header");
    }
    std::uint64_t length = 0;
    // Reading as unsigned char matters: a signed char of 0x80 or more would sign-extend and set
    // the upper bits of the length.
    for (unsigned char byte : header) {
        length = (length << 8) | byte;
    }
    if (length > max_frame_body) {
        return util::fail(std::string(frame_too_large));
    }
    return static_cast<std::size_t>(length);
}

util::Result<CastFrame> decode_cast_message(std::string_view body) {
    wire::CastMessage message;
    // The partial parse and the separate check keep protobuf from logging the refusal.
    if (!message.ParsePartialFromArray(body.data(), static_cast<int>(body.size())) ||
        !message.IsInitialized()) {
        return util::fail("not a CastMessage");
    }
    CastFrame frame;
    frame.source_id = message.source_id();
    frame.destination_id = message.destination_id();
    frame.name_space = message.namespace_();
    if (message.payload_type() == wire::CastMessage::BINARY) {
        frame.payload_type = PayloadType::Binary;
        frame.payload = message.payload_binary();
    } else {
        frame.payload = message.payload_utf8();
    }
    return frame;
}

} // namespace movanith::chromecast
