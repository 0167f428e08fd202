#include "http/connection.hpp"

#include "http/date.hpp"

#include <boost/asio/write.hpp>

#include <array>
#include <ctime>
#include <string>

namespace movanith::http::detail {

using boost::system::error_code;

Deadline::Deadline(const asio::any_io_executor& executor, tcp::socket& socket)
    : timer_(executor), state_(std::make_shared<State>()) {
    state_->socket = &socket;
}

Deadline::~Deadline() {
    disarm();
    state_->socket = nullptr;
}

void Deadline::arm(std::chrono::milliseconds limit) {
    std::uint64_t generation = ++state_->generation;
    state_->expired = false;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, generation](const error_code& ec) {
        if (ec || state->generation != generation || state->socket == nullptr) {
            return;
        }
        state->expired = true;
        error_code ignored;
        state->socket->cancel(ignored);
    });
}

void Deadline::disarm() {
    ++state_->generation;
    timer_.cancel();
}

bool Deadline::expired() const {
    return state_->expired;
}

ConnectionControl::ConnectionControl(const asio::any_io_executor& executor)
    : executor(executor), stop_timer(executor) {
    stop_timer.expires_at(asio::steady_timer::time_point::max());
}

void ConnectionControl::stop() {
    stopping = true;
    stop_timer.cancel();
    if (phase == Phase::Idle && socket != nullptr) {
        error_code ignored;
        socket->cancel(ignored);
    }
}

asio::awaitable<void> wait_stop(ConnectionControl& control) {
    co_await control.stop_timer.async_wait(use_tuple);
}

asio::awaitable<bool> write_raw(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return !ec;
}

asio::awaitable<void> linger_close(tcp::socket& socket) {
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    Deadline deadline(socket.get_executor(), socket);
    deadline.arm(std::chrono::milliseconds(1000));
    std::array<char, 4096> scratch{};
    std::size_t drained = 0;
    while (drained < 4 * 1024 * 1024) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
        if (ec) {
            break;
        }
        drained += n;
    }
    deadline.disarm();
    socket.close(ignored);
}

asio::awaitable<void> refuse(tcp::socket& socket, std::string_view status_line) {
    std::string reply = "HTTP/1.1 ";
    reply.append(status_line);
    reply.append("\r\nContent-Length: 0\r\nConnection: close\r\nDate: ");
    reply.append(format_http_date(std::time(nullptr)));
    reply.append("\r\n\r\n");
    Deadline deadline(socket.get_executor(), socket);
    deadline.arm(std::chrono::milliseconds(2000));
    co_await write_raw(socket, reply);
    deadline.disarm();
    co_await linger_close(socket);
}

} // namespace movanith::http::detail
