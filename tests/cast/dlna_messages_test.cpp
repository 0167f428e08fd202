/*
 * Pins down the text a DLNA sender writes and the answers it reads, with tables of inputs and
 * expected results. On the way out, a ReceiverCommand becomes one or more DlnaAction values, whose
 * seek and volume arguments carry the same texts that the time and volume tables expect, and
 * soap_envelope wraps an action's arguments for sending. On the way back, position, transport
 * state and the service list are read from XML that varies in case, prefixes and spacing. The
 * tests share no mutable state, so they can run in any order.
 */
#include "cast/dlna/messages.hpp"
#include "cast/dlna/upnp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

using namespace movanith;
using cast::ReceiverCommand;
using cast::TransportState;
using dlna::DlnaAction;

namespace {
constexpr double infinity = std::numeric_limits<double>::infinity();
// NaN compares unequal to everything, itself included, so it serves below as an input and not as
// an expected value.
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();
} // namespace

// Pieces count from the right as seconds, minutes and hours: 1:02:03.5 is 3600 + 120 + 3.5 =
// 3723.5. In 1:2:3:4 the last three pieces give 7200 + 180 + 4 = 7384, and a piece further left
// need not even be a number, so x:1:2:3 is accepted.
TEST(DlnaTime, ParsesHoursMinutesSecondsOfFiniteDecimals) {
    struct Case {
        const char* text;
        // Nothing means the text is refused as a whole; one bad or empty piece among the last
        // three is enough.
        std::optional<double> seconds;
    };
    // A fraction may stand in any piece, so 0:01.5:00 is 1.5 minutes, or 90 seconds. The minus in
    // -0:00:05 belongs to the zero hours alone and changes nothing. The literal starting with
    // \xC2\xA0 is split because a hex escape swallows every hex digit after it, and the first 0 of
    // the time would become part of it.
    const Case cases[] = {
        {"0:00:05", 5},
        {" 1:02:03.5 ", 3723.5},
        {"02:03", 123},
        {"42", 42},
        {"1:2:3:4", 7384}, // pieces left of the hours are ignored
        {"x:1:2:3", 3723},
        {"\xC2\xA0"
         "0:00:07\xE3\x80\x80",
         7},
        {"0:00:05\r\n", 5},
        {"1e2", 100},
        {".5", 0.5},
        {"5.", 5},
        {"+3", 3},
        {"-0:00:05", 5},
        {"0:01.5:00", 90},
        {"1::5", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {":5", std::nullopt},
        {"5:", std::nullopt},
        {"NOT_IMPLEMENTED", std::nullopt},
        {"0:00:xx", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"0:00:infinity", std::nullopt},
        {"0x10", std::nullopt},
        {"1e400", std::nullopt},
        {"1e308:0:0", std::nullopt}, // finite pieces, but the total overflows
        {"1e", std::nullopt},
        {"1.2.3", std::nullopt},
        {"+-1", std::nullopt},
        {"0: 00:05", std::nullopt}, // only the whole text is trimmed, not each piece
    };
    for (const Case& c : cases) {
        // Exact comparison of doubles works here because the expected values are whole numbers or
        // end in .5, which a double holds without error.
        EXPECT_EQ(dlna::parse_hms_time(c.text), c.seconds) << c.text;
    }
}

// Fractions are cut off, not rounded, so 59.99 stays at 59 seconds and never shows as a full
// minute. Hours are neither padded nor wrapped into days: 360000 / 3600 gives 100:00:00.
TEST(DlnaTime, FormatsWholeSecondsAndSaturates) {
    struct Case {
        double seconds;
        const char* text;
    };
    // From 2^64 upwards the result stays at the text for 2^64 - 1 seconds, which is
    // 5124095576030431 hours and 15 seconds. Doubles just below 2^64 are 2048 apart, so the last
    // row is 2^64 - 2048, that is 2047 seconds (34:07) less than the limit, and must still be
    // formatted as itself. Negative values and NaN give zero; converting them straight to an
    // unsigned integer would be undefined.
    const Case cases[] = {
        {3725.9, "1:02:05"},
        {59.99, "0:00:59"},
        {360000, "100:00:00"},
        {5, "0:00:05"},
        {0, "0:00:00"},
        {-5, "0:00:00"},
        {not_a_number, "0:00:00"},
        {-infinity, "0:00:00"},
        {infinity, "5124095576030431:00:15"},
        {18446744073709551616.0, "5124095576030431:00:15"}, // 2^64
        {1e300, "5124095576030431:00:15"},
        {18446744073709549568.0, "5124095576030430:26:08"}, // the largest double below 2^64
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dlna::format_hms_time(c.seconds), c.text) << c.seconds;
    }
}

// The level is a fraction of full volume and the result a percentage from 0 to 100, whatever the
// input. 0.005 becomes 0.5 and rounds up to 1, while 0.004 becomes 0.4 and gives 0.
TEST(DlnaVolume, ClampsScalesAndRoundsHalvesAway) {
    struct Case {
        double level;
        int volume;
    };
    // 0.285 gives 28, not 29: the nearest double lies slightly below 0.285, and times 100 it is
    // about 28.499999999999996, under the half. 0.995 times 100 does land on 99.5 and so rounds to
    // 100. A change in the arithmetic, such as rounding in float, can move these rows.
    const Case cases[] = {{0.5, 50},         {0.004, 0},      {0.005, 1},     {1.0, 100},
                          {1.7, 100},        {-0.2, 0},       {0.285, 28},    {0.0, 0},
                          {not_a_number, 0}, {infinity, 100}, {-infinity, 0}, {0.995, 100}};
    for (const Case& c : cases) {
        EXPECT_EQ(dlna::dlna_volume(c.level), c.volume) << c.level;
    }
}

// Arguments are compared as one string, so the order of the elements is fixed along with their
// values.
TEST(DlnaActions, EachCommandSendsItsActionsWithTheirArgumentTexts) {
    struct Case {
        ReceiverCommand command;
        std::vector<DlnaAction> actions;
    };
    // Each argument text in this table starts with this element; for Pause, Stop and the two
    // queries it is the whole text.
    const std::string instance = "<InstanceID>0</InstanceID>";
    // Seek and volume values pass through the same limits as in the tables above: 3725.9 is sent
    // as 1:02:05, -5 as the start of the media, 0.285 as 28 and NaN as volume 0.
    const Case cases[] = {
        {ReceiverCommand::play(), {{"AVTransport", "Play", instance + "<Speed>1</Speed>"}}},
        {ReceiverCommand::pause(), {{"AVTransport", "Pause", instance}}},
        {ReceiverCommand::stop(), {{"AVTransport", "Stop", instance}}},
        {ReceiverCommand::seek(3725.9),
         {{"AVTransport", "Seek", instance + "<Unit>REL_TIME</Unit><Target>1:02:05</Target>"}}},
        {ReceiverCommand::seek(-5),
         {{"AVTransport", "Seek", instance + "<Unit>REL_TIME</Unit><Target>0:00:00</Target>"}}},
        {ReceiverCommand::volume(0.285),
         {{"RenderingControl", "SetVolume",
           instance + "<Channel>Master</Channel><DesiredVolume>28</DesiredVolume>"}}},
        {ReceiverCommand::volume(not_a_number),
         {{"RenderingControl", "SetVolume",
           instance + "<Channel>Master</Channel><DesiredVolume>0</DesiredVolume>"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dlna::dlna_actions(c.command), c.actions);
    }
    // The two status queries have functions of their own, as they do not stem from a
    // ReceiverCommand.
    EXPECT_EQ(dlna::get_position_info_action(),
              (DlnaAction{"AVTransport", "GetPositionInfo", instance}));
    EXPECT_EQ(dlna::get_transport_info_action(),
              (DlnaAction{"AVTransport", "GetTransportInfo", instance}));
}

// The metadata is an XML document carried as text inside another one. Its title and URL are
// escaped once when it is built, and the finished document is escaped again when it becomes an
// argument. With one pass fewer, the receiver would unpack broken XML from the argument.
TEST(DlnaActions, LoadEscapesTheUrlOnceAndTheMetadataTwice) {
    // The & in the path makes the depth of escaping visible: it is a&amp;b in CurrentURI and
    // a&amp;amp;b inside CurrentURIMetaData.
    const std::string url = "http://192.168.1.5:6600/cast-media/cap/a&b.mp4";
    // The metadata before its second escaping: markup and attribute quotes are still plain, and
    // only the title and the URL hold entities.
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"><item id=\"0\" parentID=\"-1\" "
        "restricted=\"1\"><dc:title>Tom &amp; Jerry &lt;1&gt;</dc:title>"
        "<res protocolInfo=\"http-get:*:video/mp4:*\">"
        "http://192.168.1.5:6600/cast-media/cap/a&amp;b.mp4</res>"
        "<upnp:class>object.item.videoItem</upnp:class></item></DIDL-Lite>";
    EXPECT_EQ(dlna::didl_lite_metadata("Tom & Jerry <1>", url), didl);

    const auto actions = dlna::dlna_actions(ReceiverCommand::load(url, "Tom & Jerry <1>"));
    // Stops the test here if the count is wrong, since the indexing below would otherwise read
    // past the end of the vector.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].service, "AVTransport");
    EXPECT_EQ(actions[0].action, "SetAVTransportURI");
    // In the second pass the quotes around attributes turn into &quot; and the title's &lt;1&gt;
    // into &amp;lt;1&amp;gt;.
    EXPECT_EQ(actions[0].arguments,
              "<InstanceID>0</InstanceID><CurrentURI>"
              "http://192.168.1.5:6600/cast-media/cap/a&amp;b.mp4</CurrentURI>"
              "<CurrentURIMetaData>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/"
              "DIDL-Lite/&quot; xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; "
              "xmlns:upnp=&quot;urn:schemas-upnp-org:metadata-1-0/upnp/&quot; "
              "xmlns:dlna=&quot;urn:schemas-dlna-org:metadata-1-0/&quot;&gt;&lt;item id=&quot;0"
              "&quot; parentID=&quot;-1&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;"
              "Tom &amp;amp; Jerry &amp;lt;1&amp;gt;&lt;/dc:title&gt;&lt;res protocolInfo=&quot;"
              "http-get:*:video/mp4:*&quot;&gt;http://192.168.1.5:6600/cast-media/cap/"
              "a&amp;amp;b.mp4&lt;/res&gt;&lt;upnp:class&gt;object.item.videoItem&lt;/"
              "upnp:class&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;</CurrentURIMetaData>");
    // Loading also starts playback: Play comes second, after the action that sets the URI, with
    // the same arguments as a plain play command.
    EXPECT_EQ(actions[1],
              (DlnaAction{"AVTransport", "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"}));
}

TEST(DlnaEnvelope, PlayOnAvTransportIsExactlyOneLine) {
    // The action name forms both the opening and the closing u: tag, and the service type becomes
    // the namespace of that prefix. The arguments go in as they are, so values in them must
    // already be escaped; escaping here would turn their own tags into text.
    EXPECT_EQ(dlna::soap_envelope("urn:schemas-upnp-org:service:AVTransport:1", "Play",
                                  "<InstanceID>0</InstanceID><Speed>1</Speed>"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
              "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Play "
              "xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
              "<Speed>1</Speed></u:Play></s:Body></s:Envelope>");
}

// A position is required, a duration is optional: an unreadable or absent TrackDuration leaves the
// duration empty and the call still succeeds.
TEST(DlnaReplies, PositionInfoNeedsARelTimeAndTakesADurationWhenReadable) {
    const auto reply = [](const std::string& inner) {
        return "<s:Envelope xmlns:s=\"s\"><s:Body><u:GetPositionInfoResponse xmlns:u=\"u\">" +
               inner + "</u:GetPositionInfoResponse></s:Body></s:Envelope>";
    };
    struct Case {
        std::string reply;
        std::optional<double> position; // nothing: "no RelTime in position info"
        std::optional<double> duration;
    };
    // Element names match without regard to case or prefix, so x:RelTime counts and, coming first,
    // wins over the plain one after it. Times follow the rules of parse_hms_time: 0:01:40 is 100
    // seconds and surrounding blanks are dropped. Text that is not complete XML gives the same
    // error as a reply without RelTime.
    const Case cases[] = {
        {reply("<Track>1</Track><TrackDuration>0:01:40</TrackDuration><RelTime>0:00:12</RelTime>"),
         12, 100},
        {reply("<RelTime>0:00:12</RelTime>"), 12, std::nullopt},
        {reply("<reltime> 0:00:03 </reltime><TRACKDURATION>1:00:00</TRACKDURATION>"), 3, 3600},
        {reply("<RelTime>0:00:12</RelTime><TrackDuration>NOT_IMPLEMENTED</TrackDuration>"), 12,
         std::nullopt},
        {reply("<x:RelTime>0:00:01</x:RelTime><RelTime>0:00:09</RelTime>"), 1, std::nullopt},
        {reply("<RelTime>NOT_IMPLEMENTED</RelTime>"), std::nullopt, std::nullopt},
        // The first RelTime decides, even when a later one could be read.
        {reply("<RelTime/><RelTime>0:00:09</RelTime>"), std::nullopt, std::nullopt},
        {reply("<AbsTime>0:00:12</AbsTime>"), std::nullopt, std::nullopt},
        {"<html><body>", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto info = dlna::read_position_info(c.reply);
        if (!c.position) {
            // error() may be called only on a result without a value, so a wrong success has to
            // end the test before the next line.
            ASSERT_FALSE(info.has_value()) << c.reply;
            EXPECT_EQ(info.error(), cast::CastError::protocol("no RelTime in position info"));
            // A failed result holds no position or duration, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(info.has_value()) << c.reply;
        EXPECT_EQ(info->position_secs, *c.position) << c.reply;
        EXPECT_EQ(info->duration_secs, c.duration) << c.reply;
    }
}

// Within the response element the state may sit at any depth, as the wrap row shows. Child names
// and state values ignore case, but the name of the response element itself must match exactly.
TEST(DlnaReplies, TransportStateFromTheResponseElementOnly) {
    const auto reply = [](const std::string& inner) {
        return "<s:Envelope xmlns:s=\"s\"><s:Body><u:GetTransportInfoResponse xmlns:u=\"u\">" +
               inner + "</u:GetTransportInfoResponse></s:Body></s:Envelope>";
    };
    struct Case {
        std::string reply;
        std::optional<TransportState> state;
    };
    // TRANSITIONING counts as playing, and both paused states as paused. An unknown or empty state
    // gives nothing, not Stopped, so a caller can tell it from a real stop. An empty
    // CurrentTransportState is not made up for by a readable TransportState after it, and
    // CurrentTransportStatus is not mistaken for the state.
    const Case cases[] = {
        {reply("<CurrentTransportState>PLAYING</CurrentTransportState>"), TransportState::Playing},
        {reply("<CurrentTransportState> playing \n</CurrentTransportState>"),
         TransportState::Playing},
        {reply("<CurrentTransportState>TRANSITIONING</CurrentTransportState>"),
         TransportState::Playing},
        {reply("<CurrentTransportState>PAUSED_PLAYBACK</CurrentTransportState>"),
         TransportState::Paused},
        {reply("<CurrentTransportState>Paused_Recording</CurrentTransportState>"),
         TransportState::Paused},
        {reply("<CurrentTransportState>STOPPED</CurrentTransportState>"), TransportState::Stopped},
        {reply("<CurrentTransportState>NO_MEDIA_PRESENT</CurrentTransportState>"),
         TransportState::Stopped},
        {reply("<TransportState>PLAYING</TransportState>"), TransportState::Playing},
        {reply("<currenttransportstate>STOPPED</currenttransportstate>"), TransportState::Stopped},
        {reply("<wrap><CurrentTransportState>STOPPED</CurrentTransportState></wrap>"),
         TransportState::Stopped},
        {reply("<CurrentTransportStatus>OK</CurrentTransportStatus>"
               "<CurrentTransportState>PLAYING</CurrentTransportState>"),
         TransportState::Playing},
        {reply("<CurrentTransportState>CUSTOM_STATE</CurrentTransportState>"), std::nullopt},
        {reply("<CurrentTransportState/>"), std::nullopt},
        {reply("<CurrentTransportState></CurrentTransportState><TransportState>PLAYING"
               "</TransportState>"),
         std::nullopt},
        {reply(""), std::nullopt},
        // Outside the response element a state is not read.
        {"<x><CurrentTransportState>PLAYING</CurrentTransportState><GetTransportInfoResponse/>"
         "</x>",
         std::nullopt},
        {"<gettransportinforesponse><CurrentTransportState>PLAYING</CurrentTransportState>"
         "</gettransportinforesponse>",
         std::nullopt},
        {"not xml", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dlna::read_transport_state(c.reply), c.state) << c.reply;
    }
}

// Services of nested devices are listed too, and several versions of one type are all kept, so
// choosing among them is left to the caller. Text is trimmed, but a relative control URL is
// returned as written, not resolved against an address.
TEST(UpnpServices, ListsServicesWithATypeAndAControlUrlInDocumentOrder) {
    struct Case {
        std::string xml;
        std::vector<dlna::UpnpService> services;
    };
    // A prefix on service is accepted, a capital S is not. Both values must be direct children of
    // the service. The character references are decoded before the type is checked, so &#13;&#10;
    // counts as a real line break; such a type drops its own service and leaves the later good one
    // in place.
    const Case cases[] = {
        {"<root><device><serviceList>"
         "<service><serviceType> urn:a:AVTransport:2 </serviceType>"
         "<controlURL>\n/ctl/av2\n</controlURL></service>"
         "<service><serviceType>urn:a:AVTransport:1</serviceType><controlURL>av1</controlURL>"
         "</service></serviceList><deviceList><device><serviceList><u:service>"
         "<serviceType>urn:a:RenderingControl:1</serviceType><controlURL>http://h:1/rc"
         "</controlURL></u:service></serviceList></device></deviceList></device></root>",
         {{"urn:a:AVTransport:2", "/ctl/av2"},
          {"urn:a:AVTransport:1", "av1"},
          {"urn:a:RenderingControl:1", "http://h:1/rc"}}},
        // Missing, empty or blank controlURL, or a nested one, is no service.
        {"<r><service><serviceType>urn:a:AVTransport:1</serviceType></service>"
         "<service><serviceType>urn:a:AVTransport:1</serviceType><controlURL/></service>"
         "<service><serviceType>urn:a:AVTransport:1</serviceType><controlURL> </controlURL>"
         "</service><service><serviceType>urn:a:AVTransport:1</serviceType><x><controlURL>/c"
         "</controlURL></x></service><Service><serviceType>t</serviceType><controlURL>/c"
         "</controlURL></Service></r>",
         {}},
        // A type that would break out of the envelope attribute or the SOAPACTION header.
        {"<r><service><serviceType>urn:a:AVTransport:1\"&#13;&#10;X: y</serviceType>"
         "<controlURL>/bad1</controlURL></service>"
         "<service><serviceType>urn:a:AVTransport:1&lt;</serviceType>"
         "<controlURL>/bad2</controlURL></service>"
         "<service><serviceType>urn:a:AVTransport:1&amp;</serviceType>"
         "<controlURL>/bad3</controlURL></service>"
         "<service><serviceType>urn:a:AVTransport:1</serviceType><controlURL>/good</controlURL>"
         "</service></r>",
         {{"urn:a:AVTransport:1", "/good"}}},
        {"<r/>", {}},
    };
    for (const Case& c : cases) {
        const auto services = dlna::read_upnp_services(c.xml);
        // A document without usable services is a success with an empty list; an error is kept for
        // text that does not parse.
        ASSERT_TRUE(services.has_value()) << c.xml;
        EXPECT_EQ(*services, c.services) << c.xml;
    }
    // The html element is never closed. The text is 28 bytes long, so offset 27, counted from 0,
    // is its last byte.
    EXPECT_EQ(dlna::read_upnp_services("<html><body>Not Found</body>").error(),
              "Start-end tags mismatch at offset 27");
}
