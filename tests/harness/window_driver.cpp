// movanith-window-driver: the program's real start (context, desktop layer, setup hook, window
// "Main") with a control socket for tests.
//
//   movanith-window-driver --print-policy
//       prints the content-security policy of index.html (with its script hashes) and exits;
//       needs no display.
//   movanith-window-driver --control SOCKET [--data-dir DIR] [--own-display] [--private-network]
//                          [--netns NAME] [--page-dir DIR --page NAME] [--test-commands]
//                          [-- ARG...]
//       --data-dir          HOME and XDG_DATA_HOME for the run (the application data folder is
//                           DIR/com.movanith.desktop), XDG_CONFIG_HOME DIR/config,
//                           XDG_RUNTIME_DIR DIR/runtime and TMPDIR DIR/tmp, so that runs never
//                           share a lock or a temporary folder
//       -- ARG...           the program's own arguments after its path
//       --own-display       starts an Xvfb (-displayfd) and openbox of its own, ended with it
//       --private-network   runs in a new network namespace with only loopback up
//       --netns NAME        runs in the named network namespace (/run/netns/NAME), display
//                           included: the receivers a test starts beside it are its LAN
//       --page-dir, --page  serves the files of DIR under the page scheme and shows NAME in
//                           place of index.html (HTML files get the program's policy)
//       --test-commands     adds the commands echo, reject, late, drop, emit_then_reply
//       --fail-context      the context builder fails (the program must end with 101)
//       --report-stack      prints "context stack <bytes>" from inside the context thread
//       --tray              with --own-display: starts trayer as the display's XEmbed tray first
//       --no-icon           the configuration has no default window icon
//   Once the window exists it prints "ready <DISPLAY>" on standard output. The socket takes one
//   JSON request per line and answers one JSON line, {"ok": true, "value": …} or
//   {"ok": false, "error": "…"}; requests are listed in `handle_request` (among them the open
//   message dialogs and pressing their buttons: the page's alert and confirm block its scripts).

#include "commands/dispatch.hpp"
#include "context/app_context.hpp"
#include "global_state/entry.hpp"
#include "global_state/main_window.hpp"
#include "global_state/tray.hpp"
#include "media/sidecar.hpp"
#include "media/transcode/hls_session.hpp"
#include "platform/desktop/app.hpp"
#include "platform/desktop/testing.hpp"
#include "platform/process.hpp"
#include "server/lan_server.hpp"
#include "server/state.hpp"
#include "support/child_output.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "window_surface.hpp"

#include <X11/Xlib.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
// Xlib's macros would shadow our own names.
#undef Status
#undef None
#undef Bool

namespace {

using namespace movanith;
using platform::desktop::App;
using platform::desktop::InvokeReply;
using platform::desktop::InvokeRequest;
using util::Json;

struct Options {
    std::string control;
    std::optional<std::filesystem::path> data_dir;
    bool own_display = false;
    bool private_network = false;
    std::string netns;
    std::optional<std::filesystem::path> page_dir;
    std::string page;
    bool test_commands = false;
    bool print_policy = false;
    bool fail_context = false;
    bool report_stack = false;
    std::vector<std::string> program_args;
    bool tray = false;
    bool no_icon = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (arg == "--print-policy") {
            options.print_policy = true;
        } else if (arg == "--own-display") {
            options.own_display = true;
        } else if (arg == "--private-network") {
            options.private_network = true;
        } else if (arg == "--fail-context") {
            options.fail_context = true;
        } else if (arg == "--report-stack") {
            options.report_stack = true;
        } else if (arg == "--") {
            options.program_args.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--tray") {
            options.tray = true;
        } else if (arg == "--no-icon") {
            options.no_icon = true;
        } else if (arg == "--test-commands") {
            options.test_commands = true;
        } else if (arg == "--control" || arg == "--data-dir" || arg == "--page-dir" ||
                   arg == "--page" || arg == "--netns") {
            auto v = value();
            if (!v) {
                return std::nullopt;
            }
            if (arg == "--control") {
                options.control = *v;
            } else if (arg == "--data-dir") {
                options.data_dir = *v;
            } else if (arg == "--page-dir") {
                options.page_dir = *v;
            } else if (arg == "--netns") {
                options.netns = *v;
            } else {
                options.page = *v;
            }
        } else {
            return std::nullopt;
        }
    }
    if (!options.print_policy && options.control.empty()) {
        return std::nullopt;
    }
    if (options.page_dir.has_value() != !options.page.empty()) {
        return std::nullopt;
    }
    return options;
}

// ---- the display of our own

struct OwnDisplay {
    std::optional<platform::ChildProcess> xvfb;
    std::optional<platform::ChildProcess> window_manager;
    std::optional<platform::ChildProcess> tray;
};

bool display_has_tray() {
    Display* x = XOpenDisplay(nullptr);
    if (x == nullptr) {
        return false;
    }
    const bool owned = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != 0;
    XCloseDisplay(x);
    return owned;
}

// How long a part of the display may take to come up on a loaded machine.
constexpr std::chrono::seconds start_limit{60};

// trayer as the XEmbed tray; it is ready once it owns the screen's tray selection.
util::Status start_tray(OwnDisplay& display) {
    auto tray = platform::ChildProcess::spawn(
        "setpriv", {"--pdeathsig", "KILL", "--", "trayer", "--edge", "top", "--align", "right",
                    "--widthtype", "request", "--height", "32", "--SetDockType", "true"});
    if (!tray) {
        return util::fail_with("start trayer", tray.error());
    }
    display.tray = std::move(*tray);
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (!display_has_tray()) {
        if (auto ended = display.tray->try_wait(); !ended || *ended) {
            return util::fail("trayer ended before it took the tray selection");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return util::fail("trayer took no tray selection within 60 s");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

util::Result<OwnDisplay> start_own_display(bool with_tray) {
    OwnDisplay display;
    platform::SpawnOptions spawn;
    spawn.out = platform::StdioTarget::pipe();
    // setpriv: the display dies with the driver, however the driver ends. -noreset: a probe
    // that leaves as the last client must not reset the server under a window manager joining.
    auto xvfb = platform::ChildProcess::spawn("setpriv",
                                              {"--pdeathsig", "KILL", "--", "Xvfb", "-displayfd",
                                               "1", "-screen", "0", "1600x1000x24", "-nolisten",
                                               "tcp", "-noreset"},
                                              spawn);
    if (!xvfb) {
        return util::fail_with("start Xvfb", xvfb.error());
    }
    // Xvfb writes the display number once it accepts clients.
    platform::UniqueFd out = xvfb->take_stdout();
    std::string number;
    if (!test::wait_for_output(out.get(), "\n", start_limit, number)) {
        return util::fail("Xvfb gave no display number within 60 s (it wrote \"" + number + "\")");
    }
    number.erase(number.find('\n'));
    if (number.empty()) {
        return util::fail("Xvfb gave no display number");
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    display.xvfb = std::move(*xvfb);
    auto wm = platform::ChildProcess::spawn(
        "setpriv", {"--pdeathsig", "KILL", "--", "openbox", "--sm-disable"});
    if (!wm) {
        return util::fail_with("start openbox", wm.error());
    }
    display.window_manager = std::move(*wm);
    // The window manager is ready once it answers for the screen.
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (true) {
        // A display that stopped answering holds wmctrl: each probe has a limit of its own.
        auto probe = platform::run_captured(
            "wmctrl", {"-m"},
            {std::chrono::seconds(10), std::chrono::milliseconds(10), std::nullopt});
        if (probe && probe->status.success()) {
            break;
        }
        if (auto ended = display.window_manager->try_wait(); !ended || *ended) {
            return util::fail("openbox ended before it managed the screen");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return util::fail("openbox did not answer wmctrl -m within 60 s: " +
                              (probe ? probe->err : probe.error().cause.message));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (with_tray) {
        if (auto ok = start_tray(display); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return display;
}

util::Status enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return util::fail(std::string("unshare network namespace: ") + std::strerror(errno));
    }
    auto up = platform::run_captured(
        "ip", {"link", "set", "lo", "up"},
        {std::chrono::seconds(30), std::chrono::milliseconds(10), std::nullopt});
    if (!up || !up->status.success()) {
        return util::fail("bring loopback up");
    }
    return {};
}

util::Status enter_named_network(const std::string& name) {
    const std::string path = "/run/netns/" + name;
    platform::UniqueFd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        return util::fail("enter network namespace " + name + ": " + std::strerror(errno));
    }
    return {};
}

// ---- pages from a test folder

platform::desktop::PageSource folder_pages(std::filesystem::path dir, std::string page,
                                           std::shared_ptr<const context::AppContext> context) {
    platform::desktop::PageSource source;
    source.file = [dir, page](std::string_view key) -> std::optional<std::string> {
        std::string relative(key.substr(1));
        if (key == "/index.html") {
            relative = page;
        }
        for (std::string_view part : {"..", "\\"}) {
            if (relative.find(part) != std::string::npos) {
                return std::nullopt;
            }
        }
        return util::read_file_bytes(dir / relative);
    };
    source.policy = [context](std::string_view key) { return context->page_policy(key); };
    return source;
}

// ---- test commands

void test_command(const App& app, InvokeRequest request, InvokeReply reply) {
    const Json* args = std::get_if<Json>(&request.args);
    auto arg = [&](const char* key) -> Json {
        if (args == nullptr || !args->contains(key)) {
            return nullptr;
        }
        return (*args)[key];
    };
    if (request.command == "echo") {
        if (const auto* bytes = std::get_if<std::string>(&request.args)) {
            Json values = Json::array();
            for (std::size_t i = 0; i < bytes->size() && i < 8; ++i) {
                values.push_back(static_cast<unsigned char>((*bytes)[i]));
            }
            reply.resolve(Json{{"length", bytes->size()}, {"first", values}});
            return;
        }
        reply.resolve(arg("value"));
    } else if (request.command == "reject") {
        reply.reject(arg("value"));
    } else if (request.command == "late") {
        // Answered from an io thread once a timer there has run.
        auto timer =
            std::make_shared<boost::asio::steady_timer>(app.io(), std::chrono::milliseconds(50));
        timer->async_wait([timer, reply, value = arg("value")](auto) mutable {
            reply.resolve(std::move(value));
        });
    } else if (request.command == "drop") {
        // The reply goes unanswered.
    } else if (request.command == "emit_then_reply") {
        // From an io thread: events 0..n-1, then the reply; the page must see them in order.
        const int count = arg("count").is_number_integer() ? arg("count").get<int>() : 1;
        boost::asio::post(app.io(), [app, reply, count, name = arg("event")]() mutable {
            for (int i = 0; i < count; ++i) {
                (void)app.emit(name.get<std::string>(), Json(i));
            }
            reply.resolve("done");
        });
    } else {
        commands::invoke_dispatcher(app, std::move(request), std::move(reply));
    }
}

// ---- the control socket

struct CoreEvents {
    std::mutex mutex;
    Json events = Json::array();
};

Json failure(std::string text) {
    return Json{{"ok", false}, {"error", std::move(text)}};
}
Json success(Json value = nullptr) {
    return Json{{"ok", true}, {"value", std::move(value)}};
}

// Runs `task` on the main thread and waits for the answer it hands to its callback.
Json on_main(const App& app, std::function<void(std::function<void(Json)>)> task) {
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    app.run_on_main([task = std::move(task), promise] {
        auto answered = std::make_shared<bool>(false);
        task([promise, answered](Json result) {
            if (!*answered) {
                *answered = true;
                promise->set_value(std::move(result));
            }
        });
    });
    return future.get();
}

Json status_json(const util::Status& status) {
    return status ? success() : failure(status.error().message);
}

// Runs `act` (the window `label`, the answer's callback) on the main thread, or answers that
// there is no such window.
Json on_window(
    const App& app, const std::string& label,
    std::function<void(const platform::desktop::Window&, std::function<void(Json)>)> act) {
    return on_main(app, [app, label, act = std::move(act)](auto done) {
        auto window = app.window(label);
        if (!window) {
            done(failure("no window " + label));
            return;
        }
        act(*window, done);
    });
}

Json handle_request(const App& app, const Json& request, CoreEvents& events) {
    const std::string op = request.value("op", "");
    const std::string label = request.value("label", std::string(global_state::main_window_label));
    if (op == "eval") {
        const std::string script = request.value("script", "");
        return on_window(app, label, [script](const auto& window, auto done) {
            platform::desktop::when_loaded(window, [window, script, done] {
                driver::evaluate_in_page(window, script, [done](auto result) {
                    done(result ? success(*result) : failure(result.error().message));
                });
            });
        });
    }
    if (op == "snapshot") {
        const std::string path = request.value("path", "");
        return on_window(app, label, [path](const auto& window, auto done) {
            platform::desktop::when_loaded(window, [window, path, done] {
                driver::snapshot_page(window, path,
                                      [done](auto status) { done(status_json(status)); });
            });
        });
    }
    if (op == "screen_capture") {
        const std::string path = request.value("path", "");
        return on_window(app, label, [path](const auto& window, auto done) {
            done(status_json(driver::capture_view_on_screen(window, path)));
        });
    }
    if (op == "compare_pictures") {
        const Json box = request.value("box", Json::array());
        if (!box.is_array() || box.size() != 4) {
            return failure("box must be [x, y, width, height]");
        }
        auto changed = driver::count_changed_pixels(
            request.value("a", ""), request.value("b", ""),
            {box[0].get<int>(), box[1].get<int>(), box[2].get<int>(), box[3].get<int>()},
            request.value("tolerance", 0));
        return changed ? success(Json(*changed)) : failure(changed.error().message);
    }
    if (op == "window") {
        return on_main(app, [app, label](auto done) {
            auto window = app.window(label);
            if (!window) {
                done(success(Json{{"exists", false}}));
                return;
            }
            auto geometry = window->geometry();
            auto title = window->title();
            if (!geometry || !title) {
                done(failure("window state unreadable"));
                return;
            }
            done(success(Json{{"exists", true},
                              {"title", *title},
                              {"width", geometry->width},
                              {"height", geometry->height},
                              {"visible", geometry->visible},
                              {"minimized", geometry->minimized},
                              {"focused", geometry->focused}}));
        });
    }
    if (op == "show_main_window") {
        return on_main(
            app, [app](auto done) { done(status_json(global_state::show_main_window(app))); });
    }
    if (op == "hide" || op == "minimize") {
        return on_main(app, [app, label, op](auto done) {
            auto window = app.window(label);
            if (!window) {
                done(failure("no window " + label));
                return;
            }
            done(status_json(op == "hide" ? window->hide() : window->minimize()));
        });
    }
    if (op == "open_window") {
        platform::desktop::WindowOptions options = global_state::main_window_options();
        options.label = label;
        options.page = request.value("page", "index.html");
        return on_main(app, [app, options](auto done) {
            auto window = app.create_window(options);
            done(window ? success() : failure(window.error().message));
        });
    }
    if (op == "load") {
        const std::string page = request.value("page", "index.html");
        return on_main(app, [app, label, page](auto done) {
            auto window = app.window(label);
            if (!window) {
                done(failure("no window " + label));
                return;
            }
            platform::desktop::load_page(*window, page);
            platform::desktop::when_loaded(*window, [done] { done(success()); });
        });
    }
    if (op == "emit") {
        const std::string event = request.value("event", "");
        const Json payload = request.contains("payload") ? request["payload"] : Json(nullptr);
        if (request.contains("target")) {
            return status_json(app.emit_to(request["target"].get<std::string>(), event, payload));
        }
        return status_json(app.emit(event, payload));
    }
    if (op == "listen") {
        const std::string event = request.value("event", "");
        return status_json(app.listen(event, [&events, event](const Json& payload) {
            std::lock_guard lock(events.mutex);
            events.events.push_back(Json{{"event", event}, {"payload", payload}});
        }));
    }
    if (op == "core_events") {
        std::lock_guard lock(events.mutex);
        return success(events.events);
    }
    if (op == "message_dialogs") {
        // With "at_least", waits (up to 30 s) until that many are open: the page that opened
        // them cannot be asked, its scripts wait for the dialog.
        const std::size_t at_least = request.value("at_least", std::size_t{0});
        return on_main(app, [app, at_least](auto done) {
            auto tries = std::make_shared<int>(1500);
            auto check = std::make_shared<std::function<void()>>();
            *check = [app, at_least, done, tries, check] {
                auto dialogs = platform::desktop::shown_message_dialogs();
                if (dialogs.size() < at_least && --*tries > 0) {
                    auto timer = std::make_shared<boost::asio::steady_timer>(
                        app.io(), std::chrono::milliseconds(20));
                    timer->async_wait([app, timer, check](auto) { app.run_on_main(*check); });
                    return;
                }
                Json shown = Json::array();
                for (const auto& dialog : dialogs) {
                    shown.push_back(Json{{"title", dialog.title}, {"text", dialog.text}});
                }
                done(success(std::move(shown)));
                *check = nullptr; // the loop of shared pointers ends here
            };
            (*check)();
        });
    }
    if (op == "answer_message_dialog") {
        using platform::desktop::MessageAnswer;
        const std::string answer = request.value("answer", "");
        const std::size_t index = request.value("index", std::size_t{0});
        const MessageAnswer chosen = answer == "ok"       ? MessageAnswer::Ok
                                     : answer == "cancel" ? MessageAnswer::Cancel
                                     : answer == "yes"    ? MessageAnswer::Yes
                                     : answer == "no"     ? MessageAnswer::No
                                                          : MessageAnswer::Closed;
        return on_main(app, [index, chosen](auto done) {
            done(status_json(platform::desktop::answer_message_dialog(index, chosen)));
        });
    }
    if (op == "tray") {
        return on_main(app, [app](auto done) {
            auto state = platform::desktop::tray_state(app, global_state::tray_id);
            done(state ? success(*state) : failure(state.error().message));
        });
    }
    if (op == "tray_menu") {
        // The menu's handler as the toolkit calls it when an entry is chosen.
        const std::string id = request.value("id", "");
        return on_main(app, [app, id](auto done) {
            global_state::tray_menu_event(app, id);
            done(success());
        });
    }
    if (op == "stop_lan_server") {
        server::shutdown_lan_server(*app.state<server::ServerControl>());
        return success();
    }
    if (op == "block_pool") {
        // Blocking-pool work that outlasts any test; the exit must not wait for it.
        boost::asio::post(app.blocking_pool(),
                          [] { std::this_thread::sleep_for(std::chrono::hours(1)); });
        return success();
    }
    if (op == "start_hls") {
        // A real conversion of `source`, as a stream request starts one.
        transcode::HlsStartRequest start;
        start.source = request.value("source", "");
        start.ffmpeg = media::ffmpeg_sidecar_path();
        // The exit is what is tested, not how soon ffmpeg writes its first segment on a loaded
        // machine: the playlist gets the time such a machine may need.
        start.tuning.playlist_wait = std::chrono::seconds(120);
        auto started = transcode::start_hls_session(start);
        if (!started) {
            return failure("HLS start failed: " + transcode::hls_error_message(started.error()));
        }
        auto sessions = transcode::lock_hls_sessions();
        auto it = sessions->find(started->session_id);
        if (it == sessions->end()) {
            return failure("HLS session gone");
        }
        return success(Json{{"session", started->session_id},
                            {"folder", it->second.folder.string()},
                            {"root", transcode::hls_temp_root().string()}});
    }
    if (op == "exit") {
        app.exit(request.value("code", 0));
        return success();
    }
    return failure("unknown op `" + op + "`");
}

void serve_client(const App& app, platform::UniqueFd client, CoreEvents& events) {
    std::string buffer;
    char chunk[65536];
    while (true) {
        const ssize_t n = ::read(client.get(), chunk, sizeof chunk);
        if (n <= 0) {
            return;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            const std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            Json answer;
            auto request = util::parse_json_strict(line);
            if (!request || !request->is_object()) {
                answer = failure("bad request");
            } else {
                try {
                    answer = handle_request(app, *request, events);
                } catch (const std::exception& e) {
                    answer = failure(e.what());
                }
            }
            const std::string text = util::json_text(answer) + "\n";
            std::string_view rest = text;
            while (!rest.empty()) {
                const ssize_t w = ::write(client.get(), rest.data(), rest.size());
                if (w <= 0) {
                    return;
                }
                rest.remove_prefix(static_cast<std::size_t>(w));
            }
        }
    }
}

util::Result<platform::UniqueFd> listen_control(const std::string& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd.valid() || path.size() >= sizeof address.sun_path) {
        return util::fail("control socket unusable");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 8) != 0) {
        return util::fail(std::string("control socket: ") + std::strerror(errno));
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs("usage: movanith-window-driver --print-policy | --control SOCKET [--data-dir "
                   "DIR] [--own-display] [--private-network] [--netns NAME] [--page-dir DIR --page "
                   "NAME] "
                   "[--test-commands] [-- ARG...]\n",
                   stderr);
        return 2;
    }
    if (options->print_policy) {
        auto context = context::build_app_context();
        if (!context) {
            util::log_line(context.error().message);
            return 1;
        }
        std::cout << context->page_policy("/index.html") << "\n";
        return 0;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A group of our own: a test ends the driver with its Xvfb and openbox by one signal.
    ::setpgid(0, 0);
    if (options->data_dir) {
        ::setenv("HOME", options->data_dir->c_str(), 1);
        ::setenv("XDG_DATA_HOME", options->data_dir->c_str(), 1);
        const std::filesystem::path runtime = *options->data_dir / "runtime";
        std::error_code ec;
        std::filesystem::create_directories(runtime, ec);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (*options->data_dir / "config").c_str(), 1);
        const auto tmp = *options->data_dir / "tmp";
        std::filesystem::create_directories(tmp);
        ::setenv("TMPDIR", tmp.c_str(), 1);
    }
    if (!options->netns.empty()) {
        if (auto ok = enter_named_network(options->netns); !ok) {
            util::log_line(ok.error().message);
            return 1;
        }
    }
    if (options->private_network) {
        if (auto ok = enter_private_network(); !ok) {
            util::log_line(ok.error().message);
            return 1;
        }
    }
    std::optional<OwnDisplay> display;
    if (options->own_display) {
        auto started = start_own_display(options->tray);
        if (!started) {
            util::log_line(started.error().message);
            return 1;
        }
        display = std::move(*started);
    }
    auto control = listen_control(options->control);
    if (!control) {
        util::log_line(control.error().message);
        return 1;
    }

    auto events = std::make_shared<CoreEvents>();
    global_state::EntryOverrides overrides;
    if (options->page_dir) {
        auto context = context::build_app_context();
        if (!context) {
            util::log_line(context.error().message);
            return 101;
        }
        overrides.pages = folder_pages(*options->page_dir, options->page,
                                       std::make_shared<const context::AppContext>(*context));
    }
    if (options->test_commands) {
        overrides.commands = test_command;
    }
    if (options->fail_context || options->report_stack || options->no_icon) {
        overrides.build_context = [fail = options->fail_context, report = options->report_stack,
                                   no_icon =
                                       options->no_icon]() -> util::Result<context::AppContext> {
            if (report || fail) {
                pthread_attr_t attributes;
                std::size_t size = 0;
                if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                    pthread_attr_getstacksize(&attributes, &size);
                    pthread_attr_destroy(&attributes);
                }
                std::cout << "context stack " << size << std::endl;
            }
            if (fail) {
                return util::fail("a context that cannot be built");
            }
            auto context = context::build_app_context();
            if (context && no_icon) {
                context->default_icon.reset();
            }
            return context;
        };
    }
    const int listener = control->release();
    overrides.after_setup = [listener, events](const App& app) {
        std::thread([app, listener, events] {
            while (true) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    return;
                }
                std::thread(serve_client, app, platform::UniqueFd(client), std::ref(*events))
                    .detach();
            }
        }).detach();
        const char* shown = std::getenv("DISPLAY");
        std::cout << "ready " << (shown != nullptr ? shown : "") << std::endl;
    };
    std::vector<std::string> program_args = {argv[0]};
    program_args.insert(program_args.end(), options->program_args.begin(),
                        options->program_args.end());
    const int code = global_state::run_program(std::move(program_args), std::move(overrides));
    std::cout.flush();
    display.reset(); // Xvfb and openbox end with us
    // Threads serving the socket may still hold the handle; leave without running destructors.
    std::_Exit(code);
}
