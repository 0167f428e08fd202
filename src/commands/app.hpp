#pragma once

// The application commands: version, start at login, exit, the opener, the LAN server's two links
// and whether it runs, and the cast state. Main thread; none touches the library.

#include "commands/args.hpp"
#include "commands/context.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace movanith::commands {

inline constexpr std::string_view open_website_refusal =
    "open_website: only http and https URLs are opened";

CommandOutcome app_version(const CommandContext& context);
CommandOutcome is_auto_launch_enabled(const CommandContext& context);
CommandOutcome set_auto_launch(const CommandContext& context, bool enabled);
// Asks for the exit and answers null at once; the exit itself follows through the loop.
CommandOutcome exit_app(const CommandContext& context);
// Only an absolute http or https URL with a host reaches the system's handler, unchanged.
CommandOutcome open_website(const CommandContext& context, const std::string& url);
// Why `url` is no web address to open ("open_website: …"), or nothing when it is one. Characters
// a URL carries only escaped (an internationalised host, letters of any script, a lone "%") are
// read as a browser reads them.
std::optional<std::string> web_url_refusal(std::string_view url);

// "http://<LAN address>:<port>/#access=<control capability>", null while no server runs.
CommandOutcome server_url(const CommandContext& context);
// "http://127.0.0.1:<port>/#desktop=<desktop event-stream capability>", null while none runs.
CommandOutcome server_local_url(const CommandContext& context);
CommandOutcome server_status(const CommandContext& context);
// The hub's state as it stands, taken under its short state lock only.
CommandOutcome cast_state(const CommandContext& context);

} // namespace movanith::commands
