#include "global_state/entry.hpp"

#include "commands/dispatch.hpp"
#include "global_state/main_window.hpp"
#include "global_state/second_launch.hpp"
#include "global_state/setup.hpp"
#include "platform/desktop/dialogs.hpp"
#include "platform/desktop/opener.hpp"
#include "util/log.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

namespace movanith::global_state {

namespace {

using platform::desktop::App;

struct ContextJob {
    std::function<util::Result<context::AppContext>()> build;
    std::optional<util::Result<context::AppContext>> result;
};

void* context_thread_body(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    // An exception leaving the thread would abort the process: it becomes the failed build,
    // which ends the process with its line and exit code 101.
    try {
        job->result = job->build();
    } catch (const std::exception& e) {
        job->result = util::fail(e.what());
    } catch (...) {
        job->result = util::fail("unknown exception");
    }
    return nullptr;
}

// The plug-ins in their fixed order; each is set up by the part of the program that owns it.
// Single instance is checked before GTK starts (check_single_instance).
std::vector<platform::desktop::Plugin> plugins_in_order(std::vector<std::string> args) {
    return {
        {"single-instance", {}},
        {"deep-link",
         [args = std::move(args)](const App& app) {
             register_deep_link_commands(app, args);
             return util::Status{};
         }},
        {"autostart", {}},
        platform::desktop::dialog_plugin(),
        platform::desktop::opener_plugin(),
        {"updater", {}},
    };
}

platform::desktop::AppSettings app_settings(std::shared_ptr<const context::AppContext> context,
                                            std::vector<std::string> args, SingleInstance* instance,
                                            EntryOverrides& overrides) {
    platform::desktop::AppSettings settings;
    settings.package = context->package_info;
    settings.plugins_in_order = plugins_in_order(std::move(args));
    if (overrides.pages) {
        settings.pages = std::move(*overrides.pages);
    } else {
        settings.pages.file = [context](std::string_view key) { return context->assets->get(key); };
        settings.pages.policy = [context](std::string_view key) {
            return context->page_policy(key);
        };
    }
    settings.admit = [context](std::string_view command, std::string_view origin,
                               std::string_view label) {
        return context->permissions.admit(command, origin, label);
    };
    settings.asset_scope = context->security.asset_scope;
    settings.plugins = context->plugins;
    settings.default_icon = context->default_icon;
    settings.commands = overrides.commands
                            ? std::move(overrides.commands)
                            : platform::desktop::CommandHandler(commands::invoke_dispatcher);
    settings.setup = [context, instance, after = std::move(overrides.after_setup)](const App& app) {
        app.manage(context);
        if (auto ok = setup_app(app); !ok) {
            return ok;
        }
        if (instance) {
            attach_single_instance(*instance, app);
        }
        if (after) {
            after(app);
        }
        return util::Status{};
    };
    return settings;
}

} // namespace

util::Result<util::Result<context::AppContext>>
build_context_thread(std::function<util::Result<context::AppContext>()> build) {
    ContextJob job{std::move(build), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    int rc = pthread_attr_setstacksize(&attributes, context_thread_stack);
    pthread_t thread{};
    if (rc == 0) {
        rc = pthread_create(&thread, &attributes, context_thread_body, &job);
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        return util::fail_errno("unable to create thread with 8MiB stack", rc);
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    return std::move(*job.result);
}

int run_program(std::vector<std::string> args, EntryOverrides overrides) {
    auto build = overrides.build_context ? std::move(overrides.build_context)
                                         : std::function<util::Result<context::AppContext>()>(
                                               [] { return context::build_app_context(); });
    auto built = build_context_thread(std::move(build));
    if (!built) {
        util::log_line(built.error().message);
        return 101;
    }
    if (!*built) {
        util::log_line("the generated application context failed during its creation: " +
                       built->error().message);
        return 101;
    }
    InstanceCheck check = check_single_instance(args);
    if (check.exit_code) {
        return *check.exit_code;
    }
    auto context = std::make_shared<const context::AppContext>(std::move(**built));
    auto app = platform::desktop::build_app(
        app_settings(context, std::move(args), check.instance.get(), overrides));
    if (!app) {
        util::log_line("error while building the Movanith application: " + app.error().message);
        return 1;
    }
    const int code = platform::desktop::run_app(*app, run_event_handler);
    // Stop taking launches; the waiting list's handle of the application goes with it.
    check.instance.reset();
    // The teardown has run and the io threads are joined. Blocking-pool work (a refresh can run
    // for minutes) and the plain threads are not waited for, and the state they still use is not
    // destroyed under them: the process ends here.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(code);
}

} // namespace movanith::global_state
