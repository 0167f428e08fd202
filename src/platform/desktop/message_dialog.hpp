#pragma once

// Native message dialogs: information kind, no parent window, plain text. Several may be open at
// once; none runs a loop of its own, so no thread is held while one is open.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace movanith::platform::desktop {

enum class MessageButtons { Ok, YesNo, OkCancel };
enum class MessageAnswer { Ok, Yes, No, Cancel, Closed };

struct MessageDialog {
    std::string title;
    std::string message; // shown as it is: never markup, never a format; a long one scrolls
    MessageButtons buttons = MessageButtons::Ok;
};

// Main thread only: shows the dialog and returns at once; `answered` runs on the main thread
// with the button that closed it, or Closed when it was closed otherwise.
void show_message_dialog(const MessageDialog& dialog, std::function<void(MessageAnswer)> answered);

// Queues a task for the main thread (the application's FIFO).
using RunOnMain = std::function<void(std::function<void()>)>;

namespace detail {

struct MessageDialogInitiation {
    RunOnMain* run_on_main;

    template <class Handler> void operator()(Handler handler, MessageDialog dialog) const {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        // Handlers move only; the main-thread callbacks are copyable functions.
        struct Pending {
            Handler handler;
            decltype(work) guard;
        };
        auto pending = std::make_shared<Pending>(Pending{std::move(handler), std::move(work)});
        (*run_on_main)([pending, dialog = std::move(dialog)] {
            show_message_dialog(dialog, [pending](MessageAnswer answer) {
                auto executor = pending->guard.get_executor();
                boost::asio::post(executor, [pending, answer] {
                    std::move(pending->handler)(answer);
                    pending->guard.reset();
                });
            });
        });
    }
};

} // namespace detail

// From any coroutine: shows the dialog on the main thread and resumes with its answer on the
// coroutine's own executor, which stays free meanwhile.
inline boost::asio::awaitable<MessageAnswer> show_message_dialog(RunOnMain run_on_main,
                                                                 MessageDialog dialog) {
    // A named initiation: g++ 12 destroys lambda temporaries of a co_await expression twice.
    detail::MessageDialogInitiation initiation{&run_on_main};
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(MessageAnswer)>(
        initiation, boost::asio::use_awaitable, std::move(dialog));
}

} // namespace movanith::platform::desktop
