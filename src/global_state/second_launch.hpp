#pragma once

// Single instance and deep links: a second launch raises the running window and hands its first
// "movanith://" argument to the page and the core listeners; the first launch's own link is the
// deep-link plug-in's current link.

#include "platform/desktop/app.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movanith::global_state {

inline constexpr std::string_view app_link_prefix = "movanith://";
inline constexpr std::string_view get_current_command = "plugin:deep-link|get_current";

// The first argument whose first 11 bytes are exactly "movanith://", unchanged.
std::optional<std::string> first_app_link(const std::vector<std::string>& args);

// What forwarding needs of the application.
struct LaunchTarget {
    std::function<util::Status()> show_main_window;
    std::function<util::Status(std::string_view event, const util::Json& payload)> emit;
};

// Main thread. Shows the main window (a failure is ignored), then emits the first link, if any,
// as "deep-link://new-url" [link] (a failed emit is ignored). The working folder is not used.
void forward_second_instance_links(const LaunchTarget& target, const std::vector<std::string>& args,
                                   std::string_view cwd);
void forward_second_instance_links(const platform::desktop::App& app,
                                   const std::vector<std::string>& args, std::string_view cwd);

// "plugin:deep-link|get_current": the first link among the launch's own arguments as a
// one-element list, else null. Texts that are not UTF-8 have their bad bytes replaced.
util::Json current_links(const std::vector<std::string>& args);
void register_deep_link_commands(const platform::desktop::App& app, std::vector<std::string> args);

class SingleInstance;

// The check `main` makes after the context is built, before GTK starts.
struct InstanceCheck {
    std::optional<int> exit_code;             // a second launch: end the process with this
    std::shared_ptr<SingleInstance> instance; // the first launch, when single instance works
};

// A second launch sends its arguments and working folder to the running instance and gets 0,
// or 1 with "could not reach the running Movanith: …" on standard error. A first launch whose
// folder or socket cannot be made runs on after "single instance not available: …".
InstanceCheck check_single_instance(const std::vector<std::string>& args);

// Second launches taken before `attach` wait; from `attach` (main thread, after the setup hook)
// on each is forwarded on the main thread, in arrival order.
void attach_single_instance(SingleInstance& instance, const platform::desktop::App& app);

} // namespace movanith::global_state
