#pragma once

// The handler of the page's own commands (names without "plugin:"): one table of every command,
// each running on the main thread before the handler returns, or as a detached task of the
// runtime that answers when it ends. Every call is answered exactly once.

#include "commands/context.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/invoke.hpp"

#include <memory>

namespace movanith::commands {

// Runs the command named by the request with the application's CommandContext (shared state
// registered by the setup hook) and answers through its reply; an unknown name answers
// "Command <name> not found".
void invoke_dispatcher(const platform::desktop::App& app, platform::desktop::InvokeRequest request,
                       platform::desktop::InvokeReply reply);

// The same for a context of the caller's own.
void dispatch_command(std::shared_ptr<const CommandContext> context,
                      platform::desktop::InvokeRequest request,
                      platform::desktop::InvokeReply reply);

} // namespace movanith::commands
