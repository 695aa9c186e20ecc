/*
 * Checks HttpRequestParser, which parses a request head and, when asked, its Content-Length or
 * chunked body, byte by byte. Each call returns ParseComplete, ParseIncomplete or ParseError, and
 * sets a parsed length that counts the bytes examined. Table cases are parsed whole and also cut
 * at every byte, with copies of the parser and the request resumed on the second part. Every cut
 * must give the same result, consumed count and request. Further tests cover the parsed-length
 * rule through the buffer interface, byte-exact reproduction of the head, caps on reserved memory,
 * walking a body without keeping it, and the bad_cast raised for a foreign request type.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>

#include "engine/tlsparse/httpRequestParser.h"
#include "engine/tlsparse/tlsClientHelloRequest.h"

using namespace hxproxy;

namespace {

struct Outcome {
    RequestParseResult result;
    size_t consumed;  // bytes examined over all parts, the deciding byte included
    HttpRequest request;
};

// parsedLength is zeroed before each call, so after a call it counts only that call's bytes; a
// caller that keeps it across calls must add it up itself.
RequestParseResult run(HttpRequestParser& parser, HttpRequest& request, const std::string& bytes,
                       size_t& parsedLength) {
    parsedLength = 0;
    return parser.parseBytes(request, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                             parsedLength);
}

// Parses the input cut in two at `cut`, resuming copies of the parser and
// the request as a caller keeps them between segments.
Outcome parseSplit(const std::string& input, size_t cut, bool parseContent) {
    // A cut of 0 sends an empty first part, which is Incomplete, so the whole input then goes
    // through the resumed copy.
    HttpRequestParser parser;
    HttpRequest request;
    request.m_parseContent = parseContent;
    size_t length = 0;
    RequestParseResult r = run(parser, request, input.substr(0, cut), length);
    // A result decided inside the first part already carries its own count, and the second part is
    // never parsed.
    if (r != ParseIncomplete) return {r, length, request};
    // Copies are resumed rather than the originals, so the test also requires that parser and
    // request state survive a plain value copy.
    HttpRequestParser resumed = parser;
    HttpRequest half = request;
    r = run(resumed, half, input.substr(cut), length);
    // Every Incomplete maps to input size + 1. Otherwise the cut is added to turn the second
    // part's count into a position in the whole input: a cut of 10 with a deciding byte fifth in
    // the rest gives 15.
    return {r, r == ParseIncomplete ? input.size() + 1 : cut + length, half};
}

Outcome parseWhole(const std::string& input, bool parseContent) {
    // The second part is empty here, so a complete input finishes in the first call and an
    // incomplete one is confirmed Incomplete by an empty call.
    return parseSplit(input, input.size(), parseContent);
}

// The sentinel lets a case say "the whole input" without counting bytes; the test maps it to the
// input's size.
const size_t kWhole = SIZE_MAX;  // consumed equals the input's length

// consumed is ignored for Incomplete cases, which always expect size + 1. check is null when only
// the result and the count matter.
struct Case {
    const char* name;
    std::string input;
    bool parseContent;
    RequestParseResult expected;
    size_t consumed;
    std::function<void(const HttpRequest&)> check;
};

const std::string kHead = "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n";

std::vector<Case> cases() {
    // Each explicit count is the deciding byte's index plus one. For "tab in header value", the
    // request line is 16 bytes and "A: b" is 4 more, so the tab sits at index 20 and 21 is
    // expected. For "version overflow", "GET / HTTP/" fills indices 0 to 10, and the tenth digit,
    // at index 20, decides.
    return {
        {"simple GET", kHead, false, ParseComplete, kWhole,
         [](const HttpRequest& r) {
             EXPECT_EQ(r.m_method, "GET");
             EXPECT_EQ(r.m_uri, "/");
             EXPECT_EQ(r.m_versionMajor, 1);
             EXPECT_EQ(r.m_versionMinor, 1);
             ASSERT_EQ(r.m_headers.size(), 1u);
             EXPECT_EQ(r.m_headers[0], (HttpHeader{"Host", "example.com"}));
             EXPECT_TRUE(r.m_keepAlive);
             // The Host header lands only in m_headers; the parser leaves m_host empty.
             EXPECT_TRUE(r.m_host.empty());
         }},
        {"HTTP 0.9 completes at the CR", "GET /index\r\n", false, ParseComplete, 11,
         [](const HttpRequest& r) {
             // 11 of the 12 bytes are consumed: with no version word, the CR at index 10 ends the
             // request and the LF is never read.
             EXPECT_EQ(r.m_uri, "/index");
             EXPECT_EQ(r.m_versionMajor, 0);
             EXPECT_EQ(r.m_versionMinor, 9);
         }},
        {"eight-letter method", "PROPFIND /x HTTP/1.1\r\n\r\n", false, ParseComplete, kWhole,
         [](const HttpRequest& r) { EXPECT_EQ(r.m_method, "PROPFIND"); }},
        {"nine-letter method", "PROPFINDX /x HTTP/1.1\r\n\r\n", false, ParseError, 9, nullptr},
        {"TLS record", "\x16\x03\x01\x02\x00\x01", false, ParseError, 1, nullptr},
        {"tab in header value", "GET / HTTP/1.1\r\nA: b\tc\r\n\r\n", false, ParseError, 21, nullptr},
        {"no space after colon", "GET / HTTP/1.1\r\nA:b\r\n\r\n", false, ParseError, 19, nullptr},
        {"lower-case version word", "GET / http/1.1\r\n\r\n", false, ParseError, 7, nullptr},
        {"space before method", " GET / HTTP/1.1\r\n\r\n", false, ParseError, 1, nullptr},
        {"control byte in target", "GET /\x01 HTTP/1.1\r\n\r\n", false, ParseError, 6, nullptr},
        {"CR in place of the final LF", "GET / HTTP/1.1\r\nA: b\r\n\r\r", false, ParseError, kWhole, nullptr},
        {"version overflow", "GET / HTTP/99999999999.1\r\n\r\n", false, ParseError, 21, nullptr},
        {"head cut inside a header name", "GET / HTTP/1.1\r\nHo", false, ParseIncomplete, kWhole, nullptr},
        {"continuation line joined", "GET / HTTP/1.1\r\nA: b\r\n \t c d\r\nB: e\r\n\r\n", false,
         ParseComplete, kWhole,
         [](const HttpRequest& r) {
             ASSERT_EQ(r.m_headers.size(), 2u);
             // The continuation's leading space and tab are dropped and its text is appended with
             // no separator, so "b" and "c d" give "bc d"; toString then writes the joined form,
             // not the original two lines.
             EXPECT_EQ(r.m_headers[0].value, "bc d");
             EXPECT_EQ(r.m_headers[1], (HttpHeader{"B", "e"}));
             EXPECT_EQ(r.toString(), "GET / HTTP/1.1\r\nA: bc d\r\nB: e\r\n\r\n");
         }},
        {"continuation without a header", "GET / HTTP/1.1\r\n x\r\n\r\n", false, ParseError, 17, nullptr},
        {"duplicates kept in order", "GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\n\r\n", false, ParseComplete,
         kWhole,
         [](const HttpRequest& r) {
             // Header names keep their own case and order, and a second "x-a" is stored as a
             // separate entry, not merged into the first.
             ASSERT_EQ(r.m_headers.size(), 2u);
             EXPECT_EQ(r.m_headers[1], (HttpHeader{"x-a", "2"}));
         }},
        {"Connection close on 1.1", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, ParseComplete,
         kWhole, [](const HttpRequest& r) { EXPECT_FALSE(r.m_keepAlive); }},
        {"1.0 without Connection", "GET / HTTP/1.0\r\n\r\n", false, ParseComplete, kWhole,
         [](const HttpRequest& r) { EXPECT_FALSE(r.m_keepAlive); }},
        {"1.0 with keep-alive", "GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", false, ParseComplete,
         kWhole, [](const HttpRequest& r) { EXPECT_TRUE(r.m_keepAlive); }},
        {"major 2 without Connection", "GET / HTTP/2.0\r\n\r\n", false, ParseComplete, kWhole,
         [](const HttpRequest& r) { EXPECT_TRUE(r.m_keepAlive); }},
        {"first Connection header counts",
         "GET / HTTP/1.1\r\nConnection: close\r\nConnection: Keep-Alive\r\n\r\n", false, ParseComplete,
         kWhole, [](const HttpRequest& r) { EXPECT_FALSE(r.m_keepAlive); }},
        {"POST body ignored without content parsing", "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
         false, ParseComplete, 39, [](const HttpRequest& r) { EXPECT_TRUE(r.m_content.empty()); }},
        {"POST body read with content parsing", "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true,
         ParseComplete, kWhole,
         [](const HttpRequest& r) {
             // Without content parsing, the same input completes at 39, the end of the head (18 +
             // 19 + 2 bytes); with it, all 5 body bytes are read as well.
             EXPECT_EQ(std::string(r.m_content.begin(), r.m_content.end()), "hello");
             EXPECT_EQ(r.toString(), "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
         }},
        {"POST body still expected", "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\nhel", true,
         ParseIncomplete, kWhole, nullptr},
        {"later Content-Length wins", "PUT /u HTTP/1.1\r\ncontent-length: 9\r\nContent-Length: 2\r\n\r\nok",
         true, ParseComplete, kWhole, [](const HttpRequest& r) { EXPECT_EQ(r.m_content.size(), 2u); }},
        {"GET body is not read", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true, ParseComplete, 37,
         [](const HttpRequest& r) { EXPECT_TRUE(r.m_content.empty()); }},
        {"lower-case post is no POST", "post / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", true,
         ParseComplete, 38, nullptr},
        {"Content-Length as atoi reads it", "POST / HTTP/1.1\r\nContent-Length: 3abc\r\n\r\nxyz", true,
         ParseComplete, kWhole, [](const HttpRequest& r) { EXPECT_EQ(r.m_content.size(), 3u); }},
        {"Content-Length without digits", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", true,
         ParseComplete, kWhole, nullptr},
        {"negative Content-Length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", true, ParseError, 36,
         nullptr},
        {"Content-Length beyond 64 bits",
         "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", true, ParseError, 57, nullptr},
        {"chunked POST", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         true, ParseComplete, kWhole,
         [](const HttpRequest& r) {
             // The chunk size line "5", its data, and the closing zero-size chunk with its blank
             // line are all consumed, but only the data bytes reach m_content.
             EXPECT_EQ(std::string(r.m_content.begin(), r.m_content.end()), "hello");
         }},
        {"chunks with extension and trailer",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;ext=v "
         "1\r\nabc\r\nA\r\n0123456789\r\n0\r\nExpires: never\r\n\r\n",
         true, ParseComplete, kWhole,
         [](const HttpRequest& r) {
             // The ";ext=v 1" extension is skipped, hex "A" reads 10 bytes, and the "Expires"
             // trailer is consumed without being added to the content.
             EXPECT_EQ(std::string(r.m_content.begin(), r.m_content.end()), "abc0123456789");
         }},
        {"chunked ignored without content parsing",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n", false, ParseComplete, 48, nullptr},
        {"bad chunk data end", "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", true,
         ParseError, 53, nullptr},
        {"chunk size out of range",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n", true, ParseError,
         kWhole, nullptr},
        {"overlong chunk size text",
         "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, '0'), true, ParseError,
         81, nullptr},
    };
}

}  // namespace

TEST(HttpRequestParserTest, CasesWholeAndSplitAtEveryByte) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome whole = parseWhole(c.input, c.parseContent);
        EXPECT_EQ(whole.result, c.expected);
        // Incomplete cases always expect size + 1, and kWhole means the input's own length.
        const size_t consumed = c.expected == ParseIncomplete ? c.input.size() + 1
                                : c.consumed == kWhole        ? c.input.size()
                                                              : c.consumed;
        EXPECT_EQ(whole.consumed, consumed);
        EXPECT_EQ(whole.request.m_parseContent, c.parseContent);
        if (c.check) c.check(whole.request);
        // Cuts run from 0 to the input's size inclusive, covering both an empty first part and an
        // empty second part.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            const Outcome split = parseSplit(c.input, cut, c.parseContent);
            ASSERT_EQ(split.result, whole.result) << "cut at " << cut;
            ASSERT_EQ(split.consumed, whole.consumed) << "cut at " << cut;
            // Equality compares whole parsed requests, so any state lost across a cut (a half-read
            // header name, a partly read chunk size) shows up as a mismatch.
            ASSERT_TRUE(split.request == whole.request) << "cut at " << cut;
        }
    }
}

TEST(HttpRequestParserTest, ParsedLengthConvention) {
    HttpRequestParser parser;
    HttpRequest request;
    size_t length = 0;
    // Empty input reports Incomplete with length 1, following the size + 1 rule for "needs more".
    EXPECT_EQ(run(parser, request, "", length), ParseIncomplete);
    EXPECT_EQ(length, 1u);
    // The same parser continues from its earlier state; after the reset in run, "GE" gives 2 + 1 =
    // 3.
    EXPECT_EQ(run(parser, request, "GE", length), ParseIncomplete);
    EXPECT_EQ(length, 3u);

    // Through the shared-buffer interface, from the buffer's read offset.
    BufferPtr buffer = makeRc<BufferAllocated>(64, BUF_GROW);
    buffer->write(reinterpret_cast<const uint8_t*>("xxGET / HTTP/1.1\r\n\r\nnext"), 24);
    // Skipping "xx" moves the read offset, and parse must start there, not at the start of the
    // allocation.
    buffer->advance(2);
    HttpRequestParser fresh;
    HttpRequest parsed;
    length = 0;
    EXPECT_EQ(fresh.parse(parsed, buffer, length, true), ParseComplete);
    // The head "GET / HTTP/1.1\r\n\r\n" is 18 bytes, so the count stops at its final LF and "next"
    // stays unread for the following request.
    EXPECT_EQ(length, 18u);
    EXPECT_TRUE(parsed.m_parseContent);
    EXPECT_EQ(parsed.m_uri, "/");
}

TEST(HttpRequestParserTest, HeadIsReproducedByteForByte) {
    const std::string head =
        "OPTIONS /a/b?c=d&e=%20 HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: t/1 (x; y)\r\nAccept: "
        "*/*\r\nX-Empty: \r\n\r\n";
    // The head includes a query string, spaces and parentheses in a value, and an empty "X-Empty"
    // value; toString must give back every byte of it.
    const Outcome out = parseWhole(head, false);
    ASSERT_EQ(out.result, ParseComplete);
    EXPECT_EQ(out.request.toString(), head);
}

TEST(HttpRequestParserTest, AnnouncedLengthsDoNotReserveUnboundedMemory) {
    const std::string heads[] = {
        "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\nabc",
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n7FFFFFFFFFFFFFFF\r\nabc",
    };
    for (const std::string& head : heads) {
        // Both lengths are accepted, and with only 3 data bytes present the parse stays
        // Incomplete.
        const Outcome out = parseWhole(head, true);
        EXPECT_EQ(out.result, ParseIncomplete);
        EXPECT_EQ(out.request.m_content.size(), 3u);
        // The content grows with the data received, never beyond kMaxReserve up front, whatever
        // length was announced.
        EXPECT_LE(out.request.m_content.capacity(), HttpRequestParser::kMaxReserve);
    }
}

// With the body passed through, a head completes at its end, and the same
// parser then walks the body, cut anywhere, to exactly its last byte while
// keeping none of it.
TEST(HttpRequestParserTest, PassedBodyIsWalkedNotKept) {
    struct PassCase {
        const char* name;
        std::string head;
        std::string body;
    };
    const PassCase passCases[] = {
        {"announced length", "POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", "hello world"},
        {"chunked with a trailer", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "5\r\nhello\r\n6;a=b\r\n world\r\n0\r\nXT: v\r\n\r\n"},
        {"no body announced", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
    };
    const std::string next = "GET /";
    for (const PassCase& c : passCases) {
        SCOPED_TRACE(c.name);
        // Cuts run over every body position except the end; an empty body still runs once and
        // leaves the loop after the head.
        for (size_t cut = 0; cut < std::max<size_t>(c.body.size(), 1); ++cut) {
            HttpRequestParser parser;
            // In pass-body mode the head completes on its own, and later calls walk the body
            // without storing it.
            parser.m_passBody = true;
            HttpRequest request;
            request.m_parseContent = true;
            size_t length = 0;
            ASSERT_EQ(run(parser, request, c.head, length), ParseComplete);
            EXPECT_EQ(length, c.head.size());
            // Content-Length 0 announces no body, so bodyFollows is false right after the head.
            ASSERT_EQ(parser.bodyFollows(), !c.body.empty());
            if (c.body.empty()) break;
            HttpRequest unused;
            // The first part of the body must not complete; a separate request object shows the
            // body writes into neither request.
            if (cut != 0) ASSERT_EQ(run(parser, unused, c.body.substr(0, cut), length), ParseIncomplete);
            // Appending the start of a next request checks that the walk stops exactly at the
            // body's last byte.
            const std::string rest = c.body.substr(cut) + next;
            ASSERT_EQ(run(parser, unused, rest, length), ParseComplete) << "cut at " << cut;
            // The count covers only the rest of the body, so "GET /" is left for the next parse.
            EXPECT_EQ(length, c.body.size() - cut) << "cut at " << cut;
            EXPECT_FALSE(parser.bodyFollows());
            EXPECT_TRUE(request.m_content.empty());
            EXPECT_TRUE(unused.m_content.empty());
        }
    }

    // An announced length too large for memory costs nothing to walk.
    HttpRequestParser parser;
    parser.m_passBody = true;
    HttpRequest request;
    request.m_parseContent = true;
    size_t length = 0;
    // The largest 64-bit Content-Length is accepted for walking.
    ASSERT_EQ(run(parser, request, "POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n", length),
              ParseComplete);
    // 100000 bytes are walked and the parse is still Incomplete.
    EXPECT_EQ(run(parser, request, std::string(100000, 'x'), length), ParseIncomplete);
    // Capacity stays 0, so walking reserves no memory for the announced length.
    EXPECT_EQ(request.m_content.capacity(), 0u);
}

TEST(HttpRequestParserTest, OtherRequestTypeIsBadCast) {
    HttpRequestParser parser;
    TLSClientHelloRequest tls;
    BufferPtr buffer = makeRc<BufferAllocated>(8, BUF_GROW);
    size_t length = 0;
    // parse takes the request through a general type, and handing the HTTP parser a
    // TLSClientHelloRequest raises std::bad_cast instead of parsing into the wrong object.
    EXPECT_THROW(parser.parse(tls, buffer, length), std::bad_cast);
}
