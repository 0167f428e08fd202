// A request head as the server reads it, on arbitrary bytes: Beast's parser, then the target's
// split, the framing check and the file reply's If-Range. A head the server accepts names its
// host once, ends its body where it can be found, and a range it honours is of the file as it is.

#include "http/date.hpp"
#include "http/message.hpp"
#include "http/target.hpp"
#include "server/file_response.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace bhttp = boost::beast::http;
namespace http = movanith::http;
namespace server = movanith::server;

// The last non-empty element of the comma lists, blanks and tabs cut.
std::string last_element(const http::Headers& headers, std::string_view name) {
    std::string last;
    for (std::string_view value : headers.find_all(name)) {
        std::string element;
        for (char c : std::string(value) + ",") {
            if (c == ',') {
                if (!element.empty()) {
                    last = element;
                }
                element.clear();
            } else if (c != ' ' && c != '\t') {
                element.push_back(c);
            }
        }
    }
    return last;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_header_done()) {
        return 0;
    }
    const auto& message = parser.get();
    http::Request request;
    request.target = std::string(message.target());
    for (const auto& field : message) {
        request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    auto target = http::split_target(request.target);
    if (!target || !http::framing_acceptable(request.headers)) {
        return 0;
    }
    if (request.headers.find_all("Host").size() > 1) {
        std::abort(); // two Host fields passed
    }
    if (!request.headers.find_all("Transfer-Encoding").empty() &&
        !http::ascii_iequals(last_element(request.headers, "Transfer-Encoding"), "chunked")) {
        std::abort(); // a body without a findable end passed
    }
    if (target->authority && target->authority->find_first_of("/?") != std::string::npos) {
        std::abort(); // the authority ran into the path or query
    }

    const server::FileFacts file{1000, 784111777, "video/mp4"};
    server::FileRequestHeaders conditions;
    const std::string* range = request.headers.find("Range");
    const std::string* if_range = request.headers.find("If-Range");
    if (range != nullptr) {
        conditions.range = *range;
    }
    if (if_range != nullptr) {
        conditions.if_range = *if_range;
    }
    const server::FileReplyPlan plan = server::plan_file_reply(conditions, file);
    if (plan.status == 206) {
        if (if_range != nullptr && http::parse_http_date(*if_range) != file.modified_secs) {
            std::abort(); // a part of another version of the file
        }
        if (plan.offset + plan.length > file.size || plan.length == 0) {
            std::abort(); // a window outside the file
        }
    }
    if (plan.status == 200 && (plan.offset != 0 || plan.length != file.size)) {
        std::abort(); // a whole-file reply that is not the whole file
    }
    return 0;
}
