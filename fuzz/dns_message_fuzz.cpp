// decode_dns_message on arbitrary bytes: it decodes or refuses, and the questions it decoded
// re-encode into a query that decodes to the same questions.

#include "cast/discovery/dns_message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace movanith::discovery;
    const auto message = decode_dns_message(std::span(data, size));
    if (!message) {
        return 0;
    }
    const auto query = encode_dns_query(message->id, message->questions);
    if (!query) {
        // Only names with an empty label can fail to encode, and decoding never makes one.
        std::abort();
    }
    const auto again = decode_dns_message(*query);
    if (!again || again->questions != message->questions || !again->records.empty()) {
        std::abort();
    }
    return 0;
}
