#pragma once

// The handler of the page's own commands (names without "plugin:").

#include "platform/desktop/app.hpp"
#include "platform/desktop/invoke.hpp"

namespace movanith::commands {

// Runs the command named by the request and answers through its reply; an unknown name answers
// "Command <name> not found".
void invoke_dispatcher(const platform::desktop::App& app, platform::desktop::InvokeRequest request,
                       platform::desktop::InvokeReply reply);

} // namespace movanith::commands
