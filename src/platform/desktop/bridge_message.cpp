/*
 * Translates between the text of the page bridge and the values the core works with. On the way
 * in, a message becomes a command name plus either a JSON object or decoded bytes, and a malformed
 * one becomes the rejection text that handle_page_message sends back. On the way out, replies and
 * events are serialised to JSON text. The functions share no mutable state and depend only on
 * their arguments.
 */
#include "platform/desktop/bridge_message.hpp"

#include "util/numbers.hpp"

#include <array>

namespace movanith::platform::desktop {

namespace {

constexpr std::string_view delivery_function = "window.__movanithDeliver";

std::expected<BridgeCall, std::string> refuse(std::string text) {
    return std::unexpected(std::move(text));
}

// Built at compile time: maps a byte to its six-bit value, 'A' to 0, 'a' to 26, '/' to 63, and to
// -1 outside the alphabet, which includes '='. The cast to unsigned char keeps the index from
// going negative where char is signed.
constexpr std::array<std::int8_t, 256> base64_values() {
    std::array<std::int8_t, 256> values{};
    for (auto& v : values) {
        v = -1;
    }
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
}

} // namespace

// Packs four characters into a 24-bit group and cuts it into bytes. "TWE=" gives 19, 22, 4 and one
// pad, so the group is 0x4d6100 and the output "Ma". Empty text decodes to an empty string, not to
// a failure.
std::optional<std::string> base64_decode(std::string_view text) {
    static constexpr auto values = base64_values();
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // Padding counts only in the last two places of the final group; elsewhere '=' falls
            // through to the table and is refused. The shift keeps the earlier bits in position.
            if (c == '=' && last && j >= 2) {
                ++pad;
                group <<= 6;
                continue;
            }
            const std::int8_t v = values[static_cast<unsigned char>(c)];
            // The pad test refuses a character after padding, as in "TW=E".
            if (v < 0 || pad > 0) {
                return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>((group >> 16) & 0xff));
        if (pad < 2) {
            out.push_back(static_cast<char>((group >> 8) & 0xff));
        }
        if (pad < 1) {
            out.push_back(static_cast<char>(group & 0xff));
        }
    }
    return out;
}

std::expected<BridgeCall, std::string> parse_bridge_message(std::string_view text) {
    // Checked before parsing, so an oversized text costs no parse.
    if (text.size() > max_message_size) {
        return refuse("invalid bridge message: larger than the bridge accepts");
    }
    auto parsed = util::parse_json_strict(text);
    if (!parsed) {
        return refuse("invalid bridge message: " + parsed.error().message);
    }
    const util::Json& message = *parsed;
    if (!message.is_object()) {
        return refuse("invalid bridge message: expected an object");
    }
    auto cmd = message.find("cmd");
    // The order matters: the text is looked at only once the value is known to be a string.
    if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
        return refuse("invalid bridge message: no command name");
    }
    BridgeCall call;
    call.command = cmd->get<std::string>();
    const auto args = message.find("args");
    const auto bytes = message.find("bytes");
    // Presence alone counts here, so a null member beside the other one is refused too.
    if (args != message.end() && bytes != message.end()) {
        return refuse("invalid args for command " + call.command + ": both arguments and bytes");
    }
    if (bytes != message.end()) {
        std::optional<std::string> decoded;
        if (bytes->is_string()) {
            decoded = base64_decode(bytes->get_ref<const std::string&>());
        }
        if (!decoded) {
            return refuse("invalid args for command " + call.command + ": bytes are not base64");
        }
        call.args = std::move(*decoded);
        return call;
    }
    // Missing arguments become an empty object, so handlers can look up keys without a special
    // case. An explicit null is not the same: it is refused below.
    if (args == message.end()) {
        call.args = util::Json::object();
        return call;
    }
    if (!args->is_object()) {
        return refuse("invalid args for command " + call.command + ": expected an object, got " +
                      util::describe_json_value(*args));
    }
    call.args = *args;
    return call;
}

// Compares ASCII ranges directly, so the locale has no say and the bytes of a non-ASCII letter are
// refused.
bool valid_event_name(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '/' || c == ':' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string reply_text(bool ok, const util::Json& value) {
    util::Json reply = util::Json::object();
    reply["ok"] = ok;
    reply[ok ? "value" : "error"] = value;
    return util::json_text(reply);
}

std::string event_delivery_script(std::string_view event, const util::Json& payload,
                                  const std::vector<std::uint64_t>& ids) {
    util::Json message = util::Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    message["ids"] = ids;
    // The message is JSON text inside a JSON string literal: quotes, backslashes and line
    // separators are escaped, so nothing of the payload can end the literal.
    const std::string literal = util::json_text(util::Json(util::json_text(message)));
    std::string script;
    // The 3 is for "(" and ");" around the literal.
    script.reserve(delivery_function.size() + literal.size() + 3);
    script.append(delivery_function).append("(").append(literal).append(");");
    return script;
}

} // namespace movanith::platform::desktop
