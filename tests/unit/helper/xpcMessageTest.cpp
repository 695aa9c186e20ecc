// The wire form of remote calls: frames, strict request and reply decoding,
// and the exported interface's argument check.
#include <gtest/gtest.h>

#include "platform/xpc/xpcMessage.h"

using namespace hxplatform::xpc;
using nlohmann::json;

namespace {

// Drops the first four bytes, the frame's length header, leaving the body that decodeRequest and
// decodeReply take.
std::string body(const std::string& frame) {
    return frame.substr(4);
}

}  // namespace

TEST(XpcFrame, SplitsFramesFedInPiecesAndAcrossBoundaries) {
    // Three frames back to back, fed below one byte at a time, so every header and body is split
    // across feeds.
    std::string stream = encodeFrame("abc") + encodeFrame("{}") + encodeFrame("x");
    FrameDecoder decoder;
    std::vector<std::string> bodies;
    std::string b;
    for (char c : stream) {
        // After each byte all complete frames are drained, since next hands out one frame per call
        // and returns another status once it needs more input.
        decoder.feed(&c, 1);
        while (decoder.next(b) == FrameDecoder::Status::kFrame) bodies.push_back(b);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"abc", "{}", "x"}));
}

// Each bad header puts the decoder in a state it never leaves: a valid frame fed afterwards is
// still refused.
TEST(XpcFrame, RefusesEmptyAndOversizedLengthsForGood) {
    for (const std::string& header : {std::string("\0\0\0\0", 4), std::string("\0\0\x04\x01", 4)}) {
        // The limit is 1024 body bytes; a body of exactly 1024 bytes is accepted further down, so
        // the limit is inclusive.
        FrameDecoder decoder(1024);
        decoder.feed(header.data(), header.size());
        std::string b;
        EXPECT_EQ(decoder.next(b), FrameDecoder::Status::kInvalid);
        std::string more = encodeFrame("ok");
        decoder.feed(more.data(), more.size());
        EXPECT_EQ(decoder.next(b), FrameDecoder::Status::kInvalid);
    }
    FrameDecoder decoder(1024);
    std::string atLimit = encodeFrame(std::string(1024, 'a'));
    decoder.feed(atLimit.data(), atLimit.size());
    std::string b;
    EXPECT_EQ(decoder.next(b), FrameDecoder::Status::kFrame);
}

TEST(XpcRequest, RoundTrip) {
    // wantsReply travels in the request and is checked after decoding both set and cleared.
    Request r{7, "startConfig:cn2:reply:", json::array({json{{"a", 1}}, nullptr}), true};
    std::string error;
    auto back = decodeRequest(body(encodeRequest(r)), error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->id, 7u);
    EXPECT_EQ(back->method, r.method);
    EXPECT_EQ(back->args, r.args);
    EXPECT_TRUE(back->wantsReply);
    r.wantsReply = false;
    back = decodeRequest(body(encodeRequest(r)), error);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->wantsReply);
}

TEST(XpcRequest, RefusesMalformedBodies) {
    // 100 opening brackets followed by 100 closing ones, nested deeper than the decoder allows.
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    // Every body must be refused with a non-empty error; the last two are a 200-character method
    // name and a string holding bytes that are not valid UTF-8.
    const std::vector<std::string> bad = {
        "",
        "not json",
        "[1,2]",
        R"({"method":"getVersion:","args":[]})",                       // no id
        R"({"id":-1,"method":"getVersion:","args":[]})",               // negative id
        R"({"id":1.5,"method":"getVersion:","args":[]})",              // fractional id
        R"({"id":1,"args":[]})",                                       // no method
        R"({"id":1,"method":"","args":[]})",                           // empty method
        R"({"id":1,"method":7,"args":[]})",                            // method not text
        R"({"id":1,"method":"getVersion:"})",                          // no args
        R"({"id":1,"method":"getVersion:","args":{}})",                // args not a list
        R"({"id":1,"method":"getVersion:","args":[],"reply":"yes"})",  // flag not boolean
        R"({"id":1,"method":"getVersion:","args":[],"extra":1})",      // unknown member
        R"({"id":1,"method":"getVersion:","args":)" + deep + "}",      // nested too deep
        R"({"id":1,"method":")" + std::string(200, 'm') + R"(","args":[]})",
        "{\"id\":1,\"method\":\"getVersion:\",\"args\":[\"\xff\xfe\"]}",  // not UTF-8
    };
    for (const auto& b : bad) {
        std::string error;
        EXPECT_FALSE(decodeRequest(b, error)) << b;
        EXPECT_FALSE(error.empty()) << b;
    }
}

TEST(XpcRequest, BracketsInsideStringsDoNotCountAsNesting) {
    // 500 '[' characters inside a string argument are text and do not count toward the nesting
    // limit.
    std::string text = R"({"id":1,"method":"getMessage:reply:","args":[")" + std::string(500, '[') + R"("]})";
    std::string error;
    EXPECT_TRUE(decodeRequest(text, error)) << error;
    // The escaped quote does not end the string, so the brackets after it are still text and the
    // depth stays at 1, which is the outer array.
    EXPECT_TRUE(depthWithin(R"(["\"[[[[["])", 1));
}

// A reply must carry either a value or a non-empty error: a body with neither, with both, or with
// an empty error is refused.
TEST(XpcReply, ExactlyOneOfValueAndError) {
    std::string error;
    auto ok = decodeReply(body(encodeReply({3, "start", {}})), error);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->value, "start");
    auto refused = decodeReply(body(encodeReply({0, nullptr, "not authorized"})), error);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error, "not authorized");
    EXPECT_FALSE(decodeReply(R"({"id":1})", error));
    EXPECT_FALSE(decodeReply(R"({"id":1,"reply":1,"error":"x"})", error));
    EXPECT_FALSE(decodeReply(R"({"id":1,"error":""})", error));
}

TEST(XpcInterface, ChecksMethodAndArgumentKinds) {
    // kDictionaryOrNull takes an object or null, kDictionary takes only an object, and kText only
    // a string; the number of arguments must also match the spec.
    Interface iface({{"getVersion:", {}},
                     {"startConfig:cn2:reply:", {ArgKind::kDictionaryOrNull, ArgKind::kDictionaryOrNull}},
                     {"getMessage:reply:", {ArgKind::kText}},
                     {"strict:", {ArgKind::kDictionary}}});
    struct Case {
        std::string method;
        json args;
        bool ok;
    } cases[] = {
        {"getVersion:", json::array(), true},
        {"getVersion:", json::array({1}), false},
        {"nope:", json::array(), false},
        {"startConfig:cn2:reply:", json::array({json::object(), nullptr}), true},
        {"startConfig:cn2:reply:", json::array({json::object()}), false},
        {"startConfig:cn2:reply:", json::array({"text", json::object()}), false},
        {"getMessage:reply:", json::array({"kAccLogMessageNotification"}), true},
        {"getMessage:reply:", json::array({nullptr}), false},
        {"strict:", json::array({nullptr}), false},
    };
    for (const auto& c : cases) {
        Request r{1, c.method, c.args, true};
        // check returns an empty string when the request fits the interface, and a reason
        // otherwise.
        EXPECT_EQ(iface.check(r).empty(), c.ok) << c.method << " " << c.args.dump();
    }
}
