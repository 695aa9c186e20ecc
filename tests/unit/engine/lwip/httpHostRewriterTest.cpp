/*
 * Checks HttpHostRewriter, which takes a connection's outgoing bytes one segment at a time and
 * returns what should go on. In each HTTP request head the Host value moves into a percent-encoded
 * host query parameter, and the Host header is set to the CDN name. Bodies, broken framing and
 * bytes that are not HTTP go on unchanged. A rewriter keeps state across rewrite calls: it holds
 * an incomplete head, returning null, until later bytes complete it or rule HTTP out. The helpers
 * build one buffer per string and join whatever each call returns, so the tests compare the whole
 * stream passed on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/bufferManager.h"
#include "engine/lwip/httpHostRewriter.h"

using namespace hxproxy;

namespace {

// The name every rewritten Host header carries; the expected outputs spell it out literally, so
// changing it means changing them too.
const std::string kCdn = "cdn.example.net";

// Wraps the bytes in a buffer sized exactly to them, as one segment the connection would hand
// over.
BufferPtr segment(const std::string& bytes) {
    BufferPtr b = newBuffer(static_cast<uint32_t>(bytes.size()));
    b->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return b;
}

// A null buffer, which rewrite returns while it holds bytes, reads as empty, so joining the
// results still gives exactly the stream passed on so far.
std::string text(const BufferPtr& b) {
    return b ? std::string(reinterpret_cast<const char*>(b->c_data()), b->size()) : std::string();
}

// Everything the connection passes on for the segments, in order.
std::string passOn(HttpHostRewriter& rewriter, const std::vector<std::string>& segments) {
    // Feeds the segments in order to the one rewriter, so bytes or body state held from an earlier
    // segment carry into the later ones.
    std::string out;
    for (const std::string& s : segments) out += text(rewriter.rewrite(segment(s)));
    return out;
}

// A fresh rewriter per call, so no held bytes or body position leak from one case into the next.
std::string passOn(const std::vector<std::string>& segments) {
    HttpHostRewriter rewriter(kCdn);
    return passOn(rewriter, segments);
}

}  // namespace

TEST(HttpHostRewriterTest, RequestRewrites) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // Rules these cases pin down: an existing query gets "&host=" and none gets "?host=", and a
    // trailing ampersand is not doubled. A missing or empty Host adds no parameter, and the header
    // is added or filled. Only the first Host header, in any letter case, is rewritten, keeping
    // its name's case. A Content-Length of 4 makes "GET " body, so the next request starts after
    // it.
    const Case cases[] = {
        {"query gets the parameter after an ampersand",
         "GET /a?x=1 HTTP/1.1\r\nHost: h:80\r\nAccept: */*\r\n\r\n",
         "GET /a?x=1&host=h:80 HTTP/1.1\r\nHost: cdn.example.net\r\nAccept: */*\r\n\r\n"},
        {"target without a query", "GET /a HTTP/1.1\r\nHost: h:80\r\n\r\n",
         "GET /a?host=h:80 HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n"},
        {"trailing ampersand dropped", "GET /a?x=1& HTTP/1.1\r\nHost: h\r\n\r\n",
         "GET /a?x=1&host=h HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n"},
        {"no Host header", "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n",
         "GET /a HTTP/1.1\r\nAccept: */*\r\nHost: cdn.example.net\r\n\r\n"},
        {"empty Host value", "GET /a HTTP/1.1\r\nHost: \r\n\r\n",
         "GET /a HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n"},
        {"first Host header, any case", "GET / HTTP/1.0\r\nhOST: a.b\r\nHost: c.d\r\n\r\n",
         "GET /?host=a.b HTTP/1.0\r\nhOST: cdn.example.net\r\nHost: c.d\r\n\r\n"},
        {"space cannot split the request line", "GET / HTTP/1.1\r\nHost: a b HTTP/1.1\r\n\r\n",
         "GET /?host=a%20b%20HTTP/1.1 HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n"},
        {"percent, hash and brackets encoded", "GET / HTTP/1.1\r\nHost: [::1]:8080#%41\r\n\r\n",
         "GET /?host=%5B::1%5D:8080%23%2541 HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n"},
        {"non-ASCII and quotes encoded", "GET / HTTP/1.1\r\nHost: \xC3\xA9\"<x>\r\n\r\n",
         "GET /?host=%C3%A9%22%3Cx%3E HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n"},
        {"POST body kept", "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
         "POST /u?host=h HTTP/1.1\r\nHost: cdn.example.net\r\nContent-Length: 5\r\n\r\nhello"},
        {"chunked body passed on as sent",
         "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n",
         "POST /u?host=h HTTP/1.1\r\nHost: cdn.example.net\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n"},
        {"body then a pipelined request",
         "POST /u HTTP/1.1\r\nContent-Length: 4\r\n\r\nGET GET / HTTP/1.1\r\nHost: b\r\n\r\n",
         "POST /u HTTP/1.1\r\nContent-Length: 4\r\nHost: cdn.example.net\r\n\r\nGET GET /?host=b "
         "HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n"},
        {"broken chunk framing passed on as sent",
         "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX",
         "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: cdn.example.net\r\n\r\n3\r\nabcX"},
        {"empty chunked body keeps its last chunk",
         "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "PUT /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: cdn.example.net\r\n\r\n0\r\n\r\n"},
        {"not HTTP passed on as sent", std::string("\x16\x03\x01\x00\x03\x01\x00\x7F", 8),
         std::string("\x16\x03\x01\x00\x03\x01\x00\x7F", 8)},
        {"two pipelined requests", "GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: b\r\n\r\n",
         "GET /1?host=a HTTP/1.1\r\nHost: cdn.example.net\r\n\r\nGET /2?host=b HTTP/1.1\r\nHost: "
         "cdn.example.net\r\n\r\n"},
        {"request then garbage", "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n\x01\x02\x7F\x00",
         "GET /1?host=a HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n\x01\x02\x7F\x00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole connection in a single segment.
        EXPECT_EQ(passOn({c.in}), c.out);
        // The same bytes in two segments, cut anywhere, pass on the same.
        for (size_t cut = 1; cut < c.in.size(); ++cut) {
            // Every split point from 1 to size-1 is tried, including inside header names, escapes,
            // chunk sizes and bodies. For example, "GET /a HTTP/1.1\r\nHost: h:80\r\n\r\n" cut at
            // 1 holds "G" (returning null), and the second call returns the whole rewritten
            // request.
            ASSERT_EQ(passOn({c.in.substr(0, cut), c.in.substr(cut)}), c.out) << "cut at " << cut;
        }
    }
}

// An upload's body goes on segment by segment as it arrives: a segment of
// nothing but body is passed on itself, so the body is never held or copied.
TEST(HttpHostRewriterTest, BodyIsPassedOnAsItComes) {
    struct Case {
        const char* name;
        std::string head;
        std::string firstPart;
        std::string middle;
        std::string lastPart;
    };
    // The parts add up to the body: 30 is three 10-byte parts. For chunked, "a" is hex 10,
    // covering "01234" plus "56789", and "14" is hex 20 for the two 10-letter runs; the zero chunk
    // in lastPart ends the body.
    const Case cases[] = {
        {"announced length", "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\n", "0123456789",
         "abcdefghij", "ABCDEFGHIJ"},
        {"chunked", "PUT /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\n01234",
         "56789\r\n14\r\nabcdefghijABCDEFGHIJ", "\r\n0\r\n\r\n"},
    };
    // A request sent in the same segment as the body's end, showing where the rewriter goes back
    // to reading heads.
    const std::string next = "GET /n HTTP/1.1\r\nHost: b\r\n\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpHostRewriter rewriter(kCdn);
        // The head alone, so every later segment starts inside the body.
        const std::string rewrittenHead = text(rewriter.rewrite(segment(c.head)));
        ASSERT_NE(rewrittenHead.find("Host: cdn.example.net\r\n"), std::string::npos);
        // The first body segment comes back with the same bytes, and from here the rewriter
        // reports it is inside a body.
        EXPECT_EQ(text(rewriter.rewrite(segment(c.firstPart))), c.firstPart);
        EXPECT_TRUE(rewriter.isPassingBody());
        const BufferPtr middle = segment(c.middle);
        // Pointer equality: a segment wholly inside the body is returned as the very buffer passed
        // in.
        EXPECT_EQ(rewriter.rewrite(middle).get(), middle.get());
        // The body ends inside this segment: its remainder goes on unchanged, and the request
        // after it is rewritten into the same returned buffer.
        EXPECT_EQ(text(rewriter.rewrite(segment(c.lastPart + next))),
                  c.lastPart + "GET /n?host=b HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n");
        // Once the body's end is seen, the rewriter is back to reading heads.
        EXPECT_FALSE(rewriter.isPassingBody());
    }
}

// The start of a second request after a complete one is held, not passed on, and it is rewritten
// once a later segment completes its head.
TEST(HttpHostRewriterTest, HalfRequestFollowsWhenComplete) {
    HttpHostRewriter rewriter(kCdn);
    // Only the complete first request is returned; "GET /2 HT" stays held.
    EXPECT_EQ(text(rewriter.rewrite(segment("GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HT"))),
              "GET /1?host=a HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n");
    EXPECT_TRUE(rewriter.hasHalfRequest());
    // A segment that only continues the half request passes nothing on yet.
    EXPECT_EQ(rewriter.rewrite(segment("TP/1.1\r\nHo")), nullptr);
    // The head completes here, so the held bytes and this segment come back as one rewritten
    // request.
    EXPECT_EQ(text(rewriter.rewrite(segment("st: b\r\n\r\n"))),
              "GET /2?host=b HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n");
    EXPECT_FALSE(rewriter.hasHalfRequest());
    // A keep-alive connection has every request rewritten.
    EXPECT_EQ(text(rewriter.rewrite(segment("GET /3 HTTP/1.1\r\n\r\n"))),
              "GET /3 HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n");
}

// Bytes held as a possible head are released unchanged, together with the segment that rules HTTP
// out, and parsing then starts over.
TEST(HttpHostRewriterTest, HeldBytesPassedOnWhenTheyTurnOutNotHttp) {
    HttpHostRewriter rewriter(kCdn);
    // "GET / HT" could still become a request line, so nothing goes on yet.
    EXPECT_EQ(rewriter.rewrite(segment("GET / HT")), nullptr);
    EXPECT_EQ(rewriter.rewrite(segment("TP/1.1\r\nX")), nullptr);
    // The control byte in what should be a header line ends the wait: both held segments and this
    // one come back as one buffer, byte for byte.
    EXPECT_EQ(text(rewriter.rewrite(segment("\x01 binary"))), "GET / HTTP/1.1\r\nX\x01 binary");
    EXPECT_FALSE(rewriter.hasHalfRequest());
    // The next segment starts a fresh parse.
    EXPECT_EQ(text(rewriter.rewrite(segment("GET / HTTP/1.1\r\nHost: z\r\n\r\n"))),
              "GET /?host=z HTTP/1.1\r\nHost: cdn.example.net\r\n\r\n");
}

// A head that never completes stays held across calls; takeHeldBytes returns it as sent and clears
// it.
TEST(HttpHostRewriterTest, HeldBytesOfAnUnfinishedRequest) {
    HttpHostRewriter rewriter(kCdn);
    EXPECT_EQ(rewriter.rewrite(segment("GET /a HTTP/1.1\r\nHo")), nullptr);
    EXPECT_EQ(rewriter.rewrite(segment("st: x")), nullptr);
    // When the application stops sending, what it sent is not lost.
    EXPECT_EQ(text(rewriter.takeHeldBytes()), "GET /a HTTP/1.1\r\nHost: x");
    EXPECT_FALSE(rewriter.hasHalfRequest());
    // After the take nothing is held, so a second take returns null.
    EXPECT_EQ(rewriter.takeHeldBytes(), nullptr);
}

// Many complete heads in one segment must all be rewritten in a single call. Each "G /\r" has no
// Host, so it gains no query parameter, only its version written out and a Host header added.
TEST(HttpHostRewriterTest, ManyPipelinedRequestsInOneSegment) {
    std::string in;
    for (int i = 0; i < 20000; ++i) in += "G /\r";  // HTTP 0.9, complete at the CR
    HttpHostRewriter rewriter(kCdn);
    const std::string out = text(rewriter.rewrite(segment(in)));
    const std::string one = "G / HTTP/0.9\r\nHost: cdn.example.net\r\n\r\n";
    // The size alone shows all 20000 were expanded, and the last one is compared in full.
    ASSERT_EQ(out.size(), one.size() * 20000);
    EXPECT_EQ(out.substr(out.size() - one.size()), one);
}

// encodeQueryValue is static. It keeps letters, digits and the characters allowed in a query,
// including ':' so host:port stays readable; anything else becomes %XX in uppercase hex.
TEST(HttpHostRewriterTest, EncodeQueryValueKeepsQueryCharacters) {
    const std::string kept = "azAZ09-._~!$&'()*+,;=:@/?";
    EXPECT_EQ(HttpHostRewriter::encodeQueryValue(kept), kept);
    EXPECT_EQ(HttpHostRewriter::encodeQueryValue("example.com:443"), "example.com:443");
    // Built with length 5 so the embedded NUL is part of the input. Each byte is escaped: CR to
    // %0D, LF to %0A, space to %20, NUL to %00.
    EXPECT_EQ(HttpHostRewriter::encodeQueryValue(std::string("\r\n \0\x7F", 5)), "%0D%0A%20%00%7F");
}
