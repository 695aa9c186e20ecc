/*
 * Tests how the socks5 client turns event codes into reason texts and passes events and messages
 * to the front callback it was built with; hxtest::EventRecorder records them by name. The cases
 * cover the code-to-text table, own text taking the place of the looked-up text, the HAP_UPLOAD
 * filter, and a null callback that must not throw. They also cover the EventUpLoad singleton,
 * which reaches the client only between initial() and clearSinks(), and the exact JSON of two
 * static builders.
 */
#include <gtest/gtest.h>

#include "clientTestSupport.h"
#include "engine/client/socks5Client.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/eventUpLoad.h"

namespace {

using hxproxy::socks5Client;

TEST(EventsTest, CodeReasonTexts) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    // Mapped codes sit beside near misses such as 203004 and 201010, the largest uint32_t and 1009
    // with the top bit set, all of which must give an empty text.
    const Case cases[] = {{101009, "tunnel corrupt"},
                          {201017, "config init failed"},
                          {302007, "keep alive time out"},
                          {302009, "connect to server failed"},
                          {203005, "authentication failed"},
                          {203009, "authentication failed"},
                          {3010, "force offline"},
                          {100000, ""},
                          {201010, ""},
                          {4294967295u, ""},
                          {2147483648u + 1009u, ""},
                          {203004, ""}};
    // Streaming the code into the failure message makes a mismatch name its case.
    for (const auto& c : cases) EXPECT_EQ(hxproxy::eventCodeText(c.code), c.text) << c.code;
}

TEST(EventsTest, UploadEventFillsTheRecord) {
    hxtest::EventRecorder recorder;
    socks5Client client(recorder.callback());
    // Arguments are code, name, value, extra and own text; with own text empty, the message comes
    // from the code's text.
    client.uploadEvent(203009, "AUTH", 5, "srv", "");
    // A non-empty own text takes the place of the looked-up text, even for a mapped code.
    client.uploadEvent(203009, "AUTH2", -1, "", "own text");
    // An unmapped code with no own text still records the event, with an empty message; indexing
    // [0] below relies on that.
    client.uploadEvent(100000, "NONE", -1, "", "");
    auto first = recorder.named("AUTH");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, "authentication failed");
    EXPECT_EQ(first[0].code, 203009u);
    EXPECT_EQ(first[0].value, 5);
    EXPECT_EQ(first[0].extra, "srv");
    EXPECT_EQ(recorder.named("AUTH2")[0].message, "own text");
    EXPECT_EQ(recorder.named("NONE")[0].message, "");
}

TEST(EventsTest, UploadMessageAndTheHapFilter) {
    hxtest::EventRecorder recorder;
    socks5Client client(recorder.callback());
    // uploadMessage drops HAP_UPLOAD but passes other names.
    client.uploadMessage(0, "HAP_UPLOAD", "{}");
    client.uploadMessage(0, "SESSION_INFO", "{}");
    EXPECT_TRUE(recorder.named("HAP_UPLOAD").empty());
    auto info = recorder.named("SESSION_INFO");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].code, 0u);
    EXPECT_EQ(info[0].message, "{}");
    // uploadMessage has no value or extra of its own, so the record carries -1 and an empty
    // string.
    EXPECT_EQ(info[0].value, -1);
    EXPECT_EQ(info[0].extra, "");
}

TEST(EventsTest, WithoutFrontCallbackNothingHappens) {
    socks5Client client(nullptr);
    // Calling the empty callback would throw std::bad_function_call.
    EXPECT_NO_THROW(client.uploadEvent(1, "X", -1, "", ""));
    EXPECT_NO_THROW(client.uploadMessage(0, "Y", ""));
    EXPECT_NO_THROW(client.onPseudoAcceleration());
    // Nor does a report raised through the bound sinks.
    client.initial(hxtest::ProcessLogCapture::instance().callback());
    EXPECT_NO_THROW(hxproxy::EventUpLoad::instance()->uploadEvent(101009, "EV", 3, "x", ""));
    EXPECT_NO_THROW(hxproxy::EventUpLoad::instance()->uploadMessage(0, "REPORT_MAC_SHARE_START", "{}"));
    // Clearing keeps the singleton from holding this client bound into later tests.
    hxproxy::EventUpLoad::instance()->clearSinks();
}

TEST(EventsTest, SinkHolderReachesTheClientOnlyWhileBound) {
    hxtest::EventRecorder recorder;
    socks5Client client(recorder.callback());
    // Cleared first, so that sinks bound by an earlier test cannot deliver BEFORE.
    hxproxy::EventUpLoad::instance()->clearSinks();
    hxproxy::EventUpLoad::instance()->uploadMessage(0, "BEFORE", "{}");
    client.initial(hxtest::ProcessLogCapture::instance().callback());
    hxproxy::EventUpLoad::instance()->uploadMessage(0, "REPORT_MAC_SHARE_START", "{\"a\":1}");
    // Events through the singleton get the same code-text lookup as direct ones, and the value 3
    // is passed through.
    hxproxy::EventUpLoad::instance()->uploadEvent(101009, "EV", 3, "x", "");
    hxproxy::EventUpLoad::instance()->clearSinks();
    hxproxy::EventUpLoad::instance()->uploadMessage(0, "AFTER", "{}");
    EXPECT_TRUE(recorder.named("BEFORE").empty());
    EXPECT_TRUE(recorder.named("AFTER").empty());
    ASSERT_EQ(recorder.named("REPORT_MAC_SHARE_START").size(), 1u);
    auto ev = recorder.named("EV");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].message, "tunnel corrupt");
    EXPECT_EQ(ev[0].value, 3);
}

TEST(EventsTest, PseudoAccelerationBypassesCodeTexts) {
    hxtest::EventRecorder recorder;
    socks5Client client(recorder.callback());
    // This report skips the code-text lookup: code 0, value -1, empty message.
    client.onPseudoAcceleration();
    auto ev = recorder.named("PSEUDO_ACCELERATION");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, 0u);
    EXPECT_EQ(ev[0].value, -1);
    EXPECT_EQ(ev[0].message, "");
}

TEST(EventsTest, Cn2DownloadInfoAndCloseSessionsTexts) {
    // The texts are compared byte for byte, so any change in key spelling, order or spacing fails
    // here.
    EXPECT_EQ(socks5Client::buildCn2DownloadInfo(1234), R"({"cn2DownLoadInfo":{"recvBytes":1234}})");
    EXPECT_EQ(socks5Client::makeCloseSessionsOperation(),
              R"({"operations":[{"type":"closeSessions","value":{"outTag":"cn2_download"}}]})");
}

}  // namespace
