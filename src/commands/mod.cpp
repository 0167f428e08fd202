#include "commands/mod.hpp"

namespace movanith::commands {

void invoke_dispatcher(const platform::desktop::App&, platform::desktop::InvokeRequest request,
                       platform::desktop::InvokeReply reply) {
    reply.reject(util::Json("Command " + request.command + " not found"));
}

} // namespace movanith::commands
