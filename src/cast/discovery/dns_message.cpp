/*
 * Converts DNS messages between wire bytes and structs, with the helpers that turn names into
 * text, labels or case-folded form. Decoding runs one Reader from the 12-byte header through the
 * questions to the records; names are read by following compression pointers, and record data is
 * handed to record_data with the span it must fill. The Reader's offset is the state these steps
 * share, and it has to stay within the message because the remaining length is found by unsigned
 * subtraction. Encoding is a single pass that appends big-endian fields and uncompressed labels.
 */
#include "cast/discovery/dns_message.hpp"

#include "http/message.hpp"
#include "util/text.hpp"

#include <algorithm>

namespace movanith::discovery {

// Dots inside a label are not escaped, so the labels "a.b" and "c" give the same "a.b.c." as three
// labels would; the text cannot be turned back into the exact labels.
std::string dns_name_text(const DnsName& name) {
    if (name.empty()) {
        return ".";
    }
    std::string raw;
    for (const std::string& label : name) {
        raw += label;
        raw += '.';
    }
    return util::lossy_utf8(raw);
}

// Cuts one label per turn: "_tcp.local." gives "_tcp", then "local", and the closing dot leaves an
// empty text that ends the loop. Without the closing dot the last find returns npos and the break
// ends it, with the same two labels.
DnsName dns_name_from_text(std::string_view text) {
    DnsName name;
    while (!text.empty()) {
        const std::size_t dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (!label.empty()) {
            name.emplace_back(label);
        }
        if (dot == std::string_view::npos) {
            break;
        }
        text.remove_prefix(dot + 1);
    }
    return name;
}

namespace {

// Works on plain byte ranges instead of std::tolower, which depends on the locale and is undefined
// for negative char values; UTF-8 bytes of 0x80 and above pass unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

std::string ascii_lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ascii_lower);
    return text;
}

// Two names that differ only in ASCII case become equal vectors, which lets a folded name serve as
// a map key or be compared with ==.
DnsName folded_dns_name(DnsName name) {
    for (std::string& label : name) {
        label = ascii_lowercase(std::move(label));
    }
    return name;
}

namespace {

// High byte first, the network byte order DNS uses: 258 is written as 0x01 0x02.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Reads a message front to back; every read is bounds-checked.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t offset() const { return offset_; }
    void seek(std::size_t offset) { offset_ = offset; }

    std::optional<std::uint16_t> u16() {
        // The subtraction is unsigned, so offset_ must not exceed the size. seek() does not check
        // this; its caller passes an end already compared with the message length.
        if (bytes_.size() - offset_ < 2) {
            return std::nullopt;
        }
        const auto value = static_cast<std::uint16_t>(bytes_[offset_] << 8 | bytes_[offset_ + 1]);
        offset_ += 2;
        return value;
    }
    std::optional<std::uint32_t> u32() {
        const auto high = u16();
        // The low half is read only after the high half succeeded. If it then fails, the offset
        // has already moved by two, so the caller has to give up on the message.
        const auto low = high ? u16() : std::nullopt;
        if (!low) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(*high) << 16 | *low;
    }

    // A name starting here, its in-place part ending before `end`; pointers may lead anywhere
    // before the run they interrupt. The reader ends after the in-place part.
    std::optional<DnsName> name(std::size_t end) {
        // Example: offset 12 holds 5 "local" 0 and offset 19 holds 4 "_tcp" 0xC0 0x0C. Reading at
        // 19 takes "_tcp", meets the pointer at 24, notes 26 as the place to resume, jumps to 12,
        // takes "local" and stops at the zero. The result is _tcp, local and the reader stands at
        // 26.
        DnsName name;
        std::size_t wire_length = 1; // the final zero
        std::size_t at = offset_;
        std::size_t run_start = offset_; // pointers must lead before this
        std::size_t limit = end;         // where the current run must end
        std::optional<std::size_t> resume;
        std::size_t pointers = 0;
        while (true) {
            if (at >= limit) {
                return std::nullopt;
            }
            const std::uint8_t length = bytes_[at];
            if (length == 0) {
                ++at;
                break;
            }
            if ((length & 0xc0) == 0xc0) {
                if (at + 1 >= limit) {
                    return std::nullopt;
                }
                const std::size_t target =
                    static_cast<std::size_t>(length & 0x3f) << 8 | bytes_[at + 1];
                // Each jump must land before the start of the run it leaves, so run_start shrinks
                // every time and the walk ends. The count is raised before it is compared: 16
                // pointers pass and the 17th is refused.
                if (target >= run_start || ++pointers > max_dns_pointers) {
                    return std::nullopt;
                }
                // Only the first pointer ends the in-place part; later ones sit in bytes that
                // belong to earlier names and must not move the resume point.
                if (!resume) {
                    resume = at + 2;
                }
                at = target;
                run_start = target;
                // The target lies outside the span the caller gave, so from here the run is
                // bounded by the whole message.
                limit = bytes_.size();
                continue;
            }
            if (length > max_dns_label) {
                return std::nullopt; // 0x40 and 0x80 label kinds are not DNS names of today
            }
            wire_length += length + 1u;
            // wire_length is the uncompressed length: one length byte plus the text for each
            // label, with pointers not counted. The subtraction cannot wrap because at < limit was
            // checked at the top of the loop.
            if (wire_length > max_dns_name || limit - at - 1 < length) {
                return std::nullopt;
            }
            name.emplace_back(reinterpret_cast<const char*>(bytes_.data() + at + 1), length);
            at += 1u + length;
        }
        // The offset is written only on success; a refused name leaves the reader where it was.
        offset_ = resume ? *resume : at;
        return name;
    }

    std::size_t size() const { return bytes_.size(); }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

// The data of a record of one of the kept types between the reader's offset and `end`; none
// when it does not fill that span exactly.
std::optional<DnsRecordData> record_data(Reader& reader, std::uint16_t type, std::size_t end) {
    // The caller has checked that end is not before the offset and not past the message, which the
    // raw copies below depend on.
    const std::size_t length = end - reader.offset();
    const auto bytes = reader.bytes();
    switch (type) {
    case dns_type::a: {
        if (length != 4) {
            return std::nullopt;
        }
        DnsA a;
        std::copy_n(bytes.begin() + reader.offset(), 4, a.address.begin());
        return a;
    }
    case dns_type::aaaa: {
        if (length != 16) {
            return std::nullopt;
        }
        DnsAaaa aaaa;
        std::copy_n(bytes.begin() + reader.offset(), 16, aaaa.address.begin());
        return aaaa;
    }
    case dns_type::ptr: {
        auto target = reader.name(end);
        // The name has to end exactly at the end of the data; left-over bytes make the record
        // malformed.
        if (!target || reader.offset() != end) {
            return std::nullopt;
        }
        return DnsPtr{std::move(*target)};
    }
    case dns_type::srv: {
        // Three 16-bit fields and at least one byte of name make 7, so the three dereferences
        // below have a value.
        if (length < 7) {
            return std::nullopt;
        }
        DnsSrv srv;
        srv.priority = *reader.u16();
        srv.weight = *reader.u16();
        srv.port = *reader.u16();
        auto target = reader.name(end);
        if (!target || reader.offset() != end) {
            return std::nullopt;
        }
        srv.target = std::move(*target);
        return srv;
    }
    case dns_type::txt: {
        DnsTxt txt;
        std::size_t at = reader.offset();
        // Each string is a length byte and that many bytes. Empty data gives no strings, and a
        // zero length byte gives an empty one, which txt_entry later turns into nothing.
        while (at < end) {
            const std::size_t size = bytes[at];
            if (end - at - 1 < size) {
                return std::nullopt;
            }
            txt.strings.emplace_back(reinterpret_cast<const char*>(bytes.data() + at + 1), size);
            at += 1 + size;
        }
        return txt;
    }
    default:
        return std::nullopt;
    }
}

// Has to list the same types as the switch in record_data: a type added only there would still be
// skipped by its length in decode_dns_message.
bool kept_type(std::uint16_t type) {
    return type == dns_type::a || type == dns_type::aaaa || type == dns_type::ptr ||
           type == dns_type::srv || type == dns_type::txt;
}

} // namespace

bool same_dns_name(const DnsName& a, const DnsName& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!http::ascii_iequals(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::vector<std::uint8_t>>
encode_dns_query(std::uint16_t id, const std::vector<DnsQuestion>& questions) {
    // The question count is a 16-bit header field, so a larger list would be written with a wrong
    // count.
    if (questions.size() > 0xffff) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    put_u16(out, id);
    put_u16(out, 0);
    put_u16(out, static_cast<std::uint16_t>(questions.size()));
    put_u16(out, 0);
    put_u16(out, 0);
    put_u16(out, 0);
    for (const DnsQuestion& question : questions) {
        // Starts at 1 for the closing zero byte, the same count Reader::name uses. A name without
        // labels is written as that zero alone, the root.
        std::size_t wire_length = 1;
        for (const std::string& label : question.name) {
            wire_length += label.size() + 1;
            if (label.empty() || label.size() > max_dns_label || wire_length > max_dns_name) {
                return std::nullopt;
            }
            out.push_back(static_cast<std::uint8_t>(label.size()));
            out.insert(out.end(), label.begin(), label.end());
        }
        out.push_back(0);
        put_u16(out, question.type);
        // The top bit of the class asks for a unicast answer, so it is cleared from the class
        // itself first: class 1 with the flag becomes 0x8001.
        put_u16(out, static_cast<std::uint16_t>((question.dns_class & 0x7fffu) |
                                                (question.unicast_response ? 0x8000u : 0u)));
    }
    return out;
}

std::optional<DnsMessage> decode_dns_message(std::span<const std::uint8_t> bytes) {
    Reader reader(bytes);
    DnsMessage message;
    const auto id = reader.u16();
    const auto flags = reader.u16();
    const auto questions = reader.u16();
    const auto answers = reader.u16();
    const auto authorities = reader.u16();
    const auto additionals = reader.u16();
    // Testing the last field covers all six: once fewer than two bytes remain, a failed u16 does
    // not move and each later one fails too.
    if (!additionals) {
        return std::nullopt;
    }
    message.id = *id;
    message.flags = *flags;
    // The counts are only loop bounds: nothing is reserved from them, and a message ending
    // before they are met is refused.
    for (unsigned i = 0; i < *questions; ++i) {
        auto name = reader.name(bytes.size());
        // Each read depends on the one before it, because a failed name leaves the offset in place
        // and the next read would take bytes of the name as a type. That also makes the last value
        // the only one to test.
        const auto type = name ? reader.u16() : std::nullopt;
        const auto dns_class = type ? reader.u16() : std::nullopt;
        if (!dns_class) {
            return std::nullopt;
        }
        message.questions.push_back({std::move(*name), *type,
                                     static_cast<std::uint16_t>(*dns_class & 0x7fffu),
                                     (*dns_class & 0x8000u) != 0});
    }
    // Widened before adding: three counts of 65535 make 196605, too much for 16 bits. The sections
    // follow each other without a gap, so one loop reads them all.
    const unsigned records = unsigned{*answers} + *authorities + *additionals;
    for (unsigned i = 0; i < records; ++i) {
        auto name = reader.name(bytes.size());
        const auto type = name ? reader.u16() : std::nullopt;
        const auto dns_class = type ? reader.u16() : std::nullopt;
        const auto ttl = dns_class ? reader.u32() : std::nullopt;
        const auto length = ttl ? reader.u16() : std::nullopt;
        if (!length || bytes.size() - reader.offset() < *length) {
            return std::nullopt;
        }
        const std::size_t end = reader.offset() + *length;
        if (kept_type(*type)) {
            // Malformed data costs this record alone, since its length still tells where the next
            // one starts.
            if (auto data = record_data(reader, *type, end)) {
                message.records.push_back({std::move(*name),
                                           static_cast<std::uint16_t>(*dns_class & 0x7fffu),
                                           (*dns_class & 0x8000u) != 0, *ttl, std::move(*data)});
            }
        }
        // Needed in every case: skipped types and address or TXT data do not move the reader, and
        // a refused name may stop it midway.
        reader.seek(end);
    }
    return message;
}

std::optional<TxtEntry> txt_entry(std::string_view string) {
    // Only the first "=" divides: "a=b=c" gives key "a" with value "b=c", "k=" gives an empty
    // value, and "k" gives none.
    const std::size_t equals = string.find('=');
    if (string.empty() || equals == 0) {
        return std::nullopt;
    }
    if (equals == std::string_view::npos) {
        return TxtEntry{std::string(string), std::nullopt};
    }
    return TxtEntry{std::string(string.substr(0, equals)), std::string(string.substr(equals + 1))};
}

} // namespace movanith::discovery
