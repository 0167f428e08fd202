/*
 * Checks the XML reader and the escaper against small literal documents whose results are written
 * out by hand. A test parses text into an XmlDocument, takes elements from it through a visitor or
 * a predicate, and compares their names or text. parse_ok and root_of cover the usual start of
 * that path, while the test for malformed input calls XmlDocument::parse itself because it needs
 * the error. The document is kept in a local variable for as long as elements taken from it are in
 * use.
 */
#include "cast/xml.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace movanith;
using cast::XmlDocument;
using cast::XmlElement;

namespace {

// The streamed message is evaluated only when the expectation fails, so error() is not read from a
// result that holds a document.
XmlDocument parse_ok(const std::string& text) {
    auto document = XmlDocument::parse(text);
    EXPECT_TRUE(document.has_value()) << text << ": " << document.error();
    return std::move(*document);
}

// The predicate accepts whatever it is given, so the search stops at the first element in document
// order, which is the root.
XmlElement root_of(const XmlDocument& document) {
    return *document.find_element([](XmlElement) { return true; });
}

} // namespace

TEST(XmlEscape, ReplacesTheFiveSpecialCharactersOnce) {
    struct Case {
        const char* text;
        const char* escaped;
    };
    // The "&amp;" row pins that existing escapes get no special treatment: its ampersand is
    // escaped again, giving "&amp;amp;". The last row shows that UTF-8 bytes and the control
    // characters CR, LF and tab pass through as they are.
    const Case cases[] = {
        {"Tom & Jerry <1>", "Tom &amp; Jerry &lt;1&gt;"},
        {"\"", "&quot;"},
        {"'", "&apos;"},
        {"&amp;", "&amp;amp;"},
        {"a>b", "a&gt;b"},
        {"", ""},
        {"plain \xC3\xA9t\xC3\xA9 \r\n\t", "plain \xC3\xA9t\xC3\xA9 \r\n\t"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cast::xml_escape(c.text), c.escaped) << c.text;
    }
}

TEST(XmlText, TakesTheTrimmedTextOfTheFirstDirectChildByLocalName) {
    struct Case {
        const char* document;
        std::optional<std::string> expected;
    };
    // The rule behind these rows is that the first node inside the first matching child must be
    // text or CDATA. An element, comment or processing instruction in front of the text gives no
    // value, and "/a<b/>c" gives "/a" because reading stops at the first node. Blank text is a
    // value that trims to "", which differs from the nullopt of an empty element.
    const Case cases[] = {
        {"<s><controlURL> /ctl </controlURL></s>", "/ctl"},
        {"<s><x><controlURL>/ctl</controlURL></x></s>", std::nullopt}, // not a direct child
        {"<s><controlURL/></s>", std::nullopt},
        {"<s><controlURL></controlURL></s>", std::nullopt},
        {"<s><controlURL><b/>/ctl</controlURL></s>", std::nullopt},
        {"<s><controlURL><!--c-->/ctl</controlURL></s>", std::nullopt},
        {"<s><controlURL><?pi x?>/ctl</controlURL></s>", std::nullopt},
        {"<s><controlURL>  \n </controlURL></s>", ""}, // blank text is text
        {"<s><controlURL><![CDATA[ /c ]]></controlURL></s>", "/c"},
        {"<s><u:controlURL>/u</u:controlURL></s>", "/u"},
        {"<s><ControlURL>/c</ControlURL></s>", std::nullopt}, // letter case counts
        {"<s><controlURL>/1</controlURL><controlURL>/2</controlURL></s>", "/1"},
        {"<s><controlURL/><controlURL>/2</controlURL></s>", std::nullopt}, // the first decides
        {"<s><controlURL>a&amp;b&#x3C;</controlURL></s>", "a&b<"},
        {"<s><controlURL>\xC2\xA0/x\xE3\x80\x80</controlURL></s>", "/x"}, // Unicode blanks
        {"<s><controlURL>/a<b/>c</controlURL></s>", "/a"},
    };
    for (const Case& c : cases) {
        const XmlDocument document = parse_ok(c.document);
        EXPECT_EQ(cast::xml_text(root_of(document), "controlURL"), c.expected) << c.document;
    }
}

TEST(XmlDocument, WalksEveryElementInDocumentOrderWithLocalNames) {
    // The declaration and the comment ahead of the root are nodes but not elements, so neither
    // appears in the expected lists.
    const XmlDocument document =
        parse_ok("<?xml version=\"1.0\"?><!--head--><s:Envelope xmlns:s=\"x\"><s:Body><u:Reply>"
                 "<A>1</A><B><C/></B></u:Reply><D/></s:Body></s:Envelope>");
    std::vector<std::string> names;
    std::vector<std::string> local;
    document.for_each_element([&](XmlElement e) {
        names.emplace_back(e.name());
        local.emplace_back(e.local_name());
    });
    EXPECT_EQ(names,
              (std::vector<std::string>{"s:Envelope", "s:Body", "u:Reply", "A", "B", "C", "D"}));
    EXPECT_EQ(local, (std::vector<std::string>{"Envelope", "Body", "Reply", "A", "B", "C", "D"}));

    const auto reply = document.find_element(cast::local_name_is("Reply"));
    ASSERT_TRUE(reply);
    std::vector<std::string> children;
    for (XmlElement child : reply->children()) {
        children.emplace_back(child.name());
    }
    EXPECT_EQ(children, (std::vector<std::string>{"A", "B"}));
    // Inside the reply only: D follows it and is not found from there.
    EXPECT_TRUE(reply->find_descendant(cast::local_name_is("C")));
    EXPECT_FALSE(reply->find_descendant(cast::local_name_is("D")));
    EXPECT_FALSE(reply->find_descendant(cast::local_name_is("Reply")));
    // The two matchers differ in letter case only: "envelope" finds s:Envelope through the iequals
    // form and finds nothing through the exact one.
    EXPECT_EQ(document.find_element(cast::local_name_iequals("envelope"))->name(), "s:Envelope");
    EXPECT_FALSE(document.find_element(cast::local_name_is("envelope")));
}

TEST(XmlDocument, RefusesWhatIsNotWellFormedWithTheParsersTextAndOffset) {
    struct Case {
        std::string text;
        const char* message;
    };
    // Offsets count bytes from zero. In "<a></b>" offset 5 is the "b" of the wrong end tag, and in
    // "<a x=1/>" it is the unquoted 1. Text without an element is reported at its end, 14 for the
    // 14 characters of "not xml at all".
    const Case cases[] = {
        {"", "No document element found at offset 0"},
        {"not xml at all", "No document element found at offset 14"},
        {"<html><body>Not Found</body>", "Start-end tags mismatch at offset 27"},
        {"<a></b>", "Start-end tags mismatch at offset 5"},
        {"<a x=1/>", "Error parsing element attribute at offset 5"},
    };
    for (const Case& c : cases) {
        const auto document = XmlDocument::parse(c.text);
        ASSERT_FALSE(document.has_value()) << c.text;
        EXPECT_EQ(document.error(), c.message) << c.text;
    }
}

TEST(XmlDocument, LeavesDoctypeEntitiesUnexpanded) {
    const XmlDocument document =
        parse_ok("<!DOCTYPE a [<!ENTITY x \"boom\"><!ENTITY y \"&x;&x;&x;&x;\">]><a>&y;</a>");
    // Expanding y would give "boom" three times. The reference has to stay as the four characters
    // written in the document, so nested entities cannot make the text grow.
    EXPECT_EQ(root_of(document).text(), "&y;");
}

TEST(XmlDocument, DeepNestingParsesAndWalksWithoutRecursion) {
    // At this depth, code using a stack frame per level could exhaust the stack. The named element
    // sits innermost, so finding it means walking the full depth, and it accounts for the one
    // extra element in the count.
    constexpr int depth = 100'000;
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += "<e>";
    }
    text += "<friendlyName>deep</friendlyName>";
    for (int i = 0; i < depth; ++i) {
        text += "</e>";
    }
    const XmlDocument document = parse_ok(text);
    int count = 0;
    document.for_each_element([&](XmlElement) { ++count; });
    EXPECT_EQ(count, depth + 1);
    const auto name = document.find_element(cast::local_name_iequals("FRIENDLYNAME"));
    ASSERT_TRUE(name);
    EXPECT_EQ(name->text(), "deep");
}

TEST(XmlEscape, EscapedTextReadsBackUnchanged) {
    // The third text already looks escaped and must not come back as "&A". The blank one must keep
    // both spaces, since text() does not trim as xml_text does.
    for (std::string text : {"Tom & Jerry <1>", "'\"&<>", "&amp;&#x41;", "  ", "]]>", "a\tb\nc"}) {
        const XmlDocument document = parse_ok("<a>" + cast::xml_escape(text) + "</a>");
        EXPECT_EQ(root_of(document).text(), text);
    }
}
