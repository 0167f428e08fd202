/*
 * Parses XML with pugixml and answers lookups on the tree through small element handles. Parsing
 * yields a document that owns the tree; the handles and the name and text views taken from them
 * point into it, so they must not outlive it. Searches over the whole document or below one
 * element share a single walk, which steps from node to node by parent and sibling links. Matchers
 * are plain predicates passed to those searches, while the child text lookup reads direct children
 * only.
 */
#include "cast/xml.hpp"

#include "http/message.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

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
    // Children come before siblings, which makes this document order: a node is returned before
    // anything inside it.
    if (pugi::xml_node child = node.first_child()) {
        return child;
    }
    // In <a><b><c/></b><d/></a> with scope a, the step from c finds no sibling, climbs to b and
    // returns d; from d it climbs to a and ends. With scope b it ends on reaching b, so d is not
    // returned. A childless scope ends at once.
    while (node && node != scope) {
        if (pugi::xml_node sibling = node.next_sibling()) {
            return sibling;
        }
        node = node.parent();
    }
    return {};
}

// Starts at the node after the scope, so the scope itself is not visited. The visitor returns
// false to end the walk early.
template <class Visit> void walk_below(const pugi::xml_node& scope, Visit&& visit) {
    for (pugi::xml_node node = next_in_order(scope, scope); node;
         node = next_in_order(node, scope)) {
        if (is_element(node) && !visit(node)) {
            return;
        }
    }
}

} // namespace

std::string_view XmlElement::name() const {
    return pugi::xml_node(node_).name();
}

std::string_view XmlElement::local_name() const {
    const std::string_view full = name();
    // Cuts at the first colon, so a name with two, "a:b:c", gives "b:c".
    const std::size_t colon = full.find(':');
    return colon == std::string_view::npos ? full : full.substr(colon + 1);
}

std::optional<std::string_view> XmlElement::text() const {
    // An element with no children gives a null node here, whose type is neither text nor CDATA, so
    // it needs no check of its own. Text after a later comment or child is not joined on.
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

std::optional<XmlElement> XmlElement::next_sibling_element() const {
    for (pugi::xml_node sibling = pugi::xml_node(node_).next_sibling(); sibling;
         sibling = sibling.next_sibling()) {
        if (is_element(sibling)) {
            return XmlElement(sibling.internal_object());
        }
    }
    return std::nullopt;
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
// The special members are defined here, where pugi::xml_document is a complete type; the header
// only declares it, and unique_ptr needs the full type to delete it.
XmlDocument::~XmlDocument() = default;

std::expected<XmlDocument, std::string> XmlDocument::parse(std::string_view text) {
    // On the heap, so moving the XmlDocument leaves the tree in place and existing element handles
    // stay valid.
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
    // Wraps the document node, which is no element itself; as the walk begins below it, the root
    // element is the first one tested.
    return XmlElement(document_->internal_object()).find_descendant(match);
}

XmlMatch local_name_is(std::string_view name) {
    // The name is copied into the matcher, which may be kept longer than the view it was made
    // from.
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
                // The first child with this name decides: a later one of the same name is not
                // tried. A blank child still counts as text and gives "" after trimming.
                return std::nullopt;
            }
            return std::string(util::trim(*text, util::Blanks::Unicode));
        }
    }
    return std::nullopt;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so an "&" just written is not escaped again. Text that is already
    // escaped does change: "&lt;" becomes "&amp;lt;".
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
