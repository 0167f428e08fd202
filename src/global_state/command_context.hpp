#pragma once

// The commands' view of the running application, made once by the setup hook from the desktop
// layer's handle and the shared state it has just registered.

#include "commands/context.hpp"
#include "platform/desktop/app.hpp"

#include <memory>

namespace movanith::global_state {

// Holds the application only weakly: the context lives in the application's own state.
std::shared_ptr<const commands::CommandContext>
make_command_context(const platform::desktop::App& app, std::shared_ptr<library::LibraryDb> db,
                     std::shared_ptr<events::SseBus> bus, std::shared_ptr<cast::CastHub> hub,
                     std::shared_ptr<server::ServerControl> control);

} // namespace movanith::global_state
