#pragma once

// A call of the page into the core: the command, its arguments and the one answer it gets.

#include "util/json.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace movanith::platform::desktop {

// The page's arguments: a JSON object, or raw bytes (an ArrayBuffer or typed array).
using InvokeArgs = std::variant<util::Json, std::string>;

struct InvokeRequest {
    std::string command;
    InvokeArgs args;
    std::string window_label; // the label of the window whose page called
};

// The answer of one call, given exactly once from any thread: `resolve` with the result or
// `reject` with the rejection value (a JSON string for every text, an object for structured
// errors). Later answers are ignored. Copies share one answer; when the last copy goes without
// an answer the call rejects with "command <name> ended without a reply". Neither arguments nor
// answers are ever logged.
class InvokeReply {
public:
    // Receives (resolved, value) once.
    using Sink = std::function<void(bool, util::Json)>;

    InvokeReply(std::string command, Sink sink);

    void resolve(util::Json value);
    void reject(util::Json value);
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The refusals of an argument that cannot be taken: "invalid args `KEY` for command `NAME`: "
// and the cause.
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view cause);
// ... whose cause is "command NAME missing required key KEY".
std::string missing_key_text(std::string_view key, std::string_view command);
// ... whose cause is that the call carried bytes where a value was needed.
std::string bytes_payload_text(std::string_view key, std::string_view command);

} // namespace movanith::platform::desktop
