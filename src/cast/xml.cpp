#include "cast/xml.hpp"

#include "http/message.hpp"
#include "util/numbers.hpp"

#include <pugixml.hpp>

#include <cstdint>

namespace movanith::cast {
namespace {

// Keep blank text, comments and instructions as nodes so that "the first child" is what the
// document says: a blank friendlyName reads as "", a comment first means no text.
constexpr unsigned parse_options =
    pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi;

bool is_element(const pugi::xml_node& node) {
    return node.type() == pugi::node_element;
}

// The node after `node` in document order without leaving `scope`; null at the end.
pugi::xml_node next_in_order(pugi::xml_node node, const pugi::xml_node& scope) {
    if (pugi::xml_node child = node.first_child()) {
        return child;
    }
    while (node && node != scope) {
        if (pugi::xml_node sibling = node.next_sibling()) {
            return sibling;
        }
        node = node.parent();
    }
    return {};
}

template <class Visit> void walk_below(const pugi::xml_node& scope, Visit&& visit) {
    for (pugi::xml_node node = next_in_order(scope, scope); node;
         node = next_in_order(node, scope)) {
        if (is_element(node) && !visit(node)) {
            return;
        }
    }
}

// Length of the White_Space character that starts (or, with `at_end`, ends) `text`; 0 if none.
std::size_t white_space_length(std::string_view text, bool at_end) {
    static constexpr std::string_view wide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                "\u2029", "\u202F", "\u205F", "\u3000"};
    if (text.empty()) {
        return 0;
    }
    const char c = at_end ? text.back() : text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
        return 1;
    }
    for (std::string_view w : wide) {
        if (at_end ? text.ends_with(w) : text.starts_with(w)) {
            return w.size();
        }
    }
    return 0;
}

} // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_length(text, false)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = white_space_length(text, true)) {
        text.remove_suffix(n);
    }
    return text;
}

std::string_view XmlElement::name() const {
    return pugi::xml_node(node_).name();
}

std::string_view XmlElement::local_name() const {
    const std::string_view full = name();
    const std::size_t colon = full.find(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

std::optional<std::string_view> XmlElement::text() const {
    const pugi::xml_node first = pugi::xml_node(node_).first_child();
    if (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata) {
        return std::nullopt;
    }
    return std::string_view(first.value());
}

std::vector<XmlElement> XmlElement::children() const {
    std::vector<XmlElement> out;
    for (pugi::xml_node child = pugi::xml_node(node_).first_child(); child;
         child = child.next_sibling()) {
        if (is_element(child)) {
            out.push_back(XmlElement(child.internal_object()));
        }
    }
    return out;
}

std::optional<XmlElement> XmlElement::find_descendant(const XmlMatch& match) const {
    std::optional<XmlElement> found;
    walk_below(pugi::xml_node(node_), [&](const pugi::xml_node& node) {
        XmlElement element(node.internal_object());
        if (match(element)) {
            found = element;
            return false;
        }
        return true;
    });
    return found;
}

XmlDocument::XmlDocument(std::unique_ptr<pugi::xml_document> document)
    : document_(std::move(document)) {}
XmlDocument::XmlDocument(XmlDocument&&) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&&) noexcept = default;
XmlDocument::~XmlDocument() = default;

std::expected<XmlDocument, std::string> XmlDocument::parse(std::string_view text) {
    auto document = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result result =
        document->load_buffer(text.data(), text.size(), parse_options, pugi::encoding_utf8);
    if (!result) {
        return std::unexpected(std::string(result.description()) + " at offset " +
                               util::format_int(static_cast<std::int64_t>(result.offset)));
    }
    return XmlDocument(std::move(document));
}

void XmlDocument::for_each_element(const std::function<void(XmlElement)>& visit) const {
    walk_below(*document_, [&](const pugi::xml_node& node) {
        visit(XmlElement(node.internal_object()));
        return true;
    });
}

std::optional<XmlElement> XmlDocument::find_element(const XmlMatch& match) const {
    return XmlElement(document_->internal_object()).find_descendant(match);
}

XmlMatch local_name_is(std::string_view name) {
    return [name = std::string(name)](XmlElement e) { return e.local_name() == name; };
}

XmlMatch local_name_iequals(std::string_view name) {
    return [name = std::string(name)](XmlElement e) {
        return http::ascii_iequals(e.local_name(), name);
    };
}

std::optional<std::string> xml_text(XmlElement element, std::string_view name) {
    for (const XmlElement& child : element.children()) {
        if (child.local_name() == name) {
            const auto text = child.text();
            if (!text) {
                return std::nullopt;
            }
            return std::string(trim_white_space(*text));
        }
    }
    return std::nullopt;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace movanith::cast
