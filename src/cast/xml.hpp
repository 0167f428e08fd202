#pragma once

// The XML reader for UPnP device descriptions and SOAP replies, over pugixml but without its
// header: a parsed document, its elements in document order, direct children, local names and the
// text of an element. No DOCTYPE is processed and no entity beyond the five predefined ones and
// character references is expanded.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
struct xml_node_struct;
class xml_document;
} // namespace pugi

namespace movanith::cast {

// A handle to one element of an XmlDocument; valid while the document lives.
class XmlElement {
public:
    std::string_view name() const;
    // The name after its namespace prefix ("u:Play" → "Play"); namespaces are not compared.
    std::string_view local_name() const;
    // The element's first child when that is text or CDATA (white space only included); nothing
    // for an empty element or one that starts with a child element, comment or instruction.
    std::optional<std::string_view> text() const;
    // The direct child elements, in order.
    std::vector<XmlElement> children() const;
    // The first element among the siblings after this one; text, comments and instructions in
    // between are skipped.
    std::optional<XmlElement> next_sibling_element() const;
    // The first element inside this one, in document order, that `match` accepts.
    std::optional<XmlElement> find_descendant(const std::function<bool(XmlElement)>& match) const;

private:
    friend class XmlDocument;
    explicit XmlElement(pugi::xml_node_struct* node) : node_(node) {}
    pugi::xml_node_struct* node_;
};

using XmlMatch = std::function<bool(XmlElement)>;

class XmlDocument {
public:
    // The whole text as one document; the error is the parser's description and the offset where
    // it stopped, e.g. "Start-end tags mismatch at offset 12".
    static std::expected<XmlDocument, std::string> parse(std::string_view text);

    XmlDocument(XmlDocument&&) noexcept;
    XmlDocument& operator=(XmlDocument&&) noexcept;
    ~XmlDocument();

    // Every element, in document order (an iterative walk: depth costs no stack).
    void for_each_element(const std::function<void(XmlElement)>& visit) const;
    // The first element, in document order, that `match` accepts.
    std::optional<XmlElement> find_element(const XmlMatch& match) const;

private:
    explicit XmlDocument(std::unique_ptr<pugi::xml_document> document);
    std::unique_ptr<pugi::xml_document> document_;
};

// Matches an element whose local name equals `name` exactly / without regard to ASCII case.
XmlMatch local_name_is(std::string_view name);
XmlMatch local_name_iequals(std::string_view name);

// The trimmed text of the first direct child element whose local name is exactly `name`;
// nothing when there is no such child or its first content is not text.
std::optional<std::string> xml_text(XmlElement element, std::string_view name);

// "&", "<", ">", '"' and "'" as entities; nothing else changes.
std::string xml_escape(std::string_view text);

} // namespace movanith::cast
