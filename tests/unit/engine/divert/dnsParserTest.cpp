/*
 * Exercises DnsParser on DNS messages built byte by byte with Msg: header checks, question names,
 * answer extraction, bad compression pointers, truncation, in-place answer rewriting and query
 * building. Each case calls checkHeader, parse, replaceAnswers or buildQuery and compares the
 * DnsPacketInfo kind, domain and answers it gets back. Several tests reuse one DnsParser across
 * calls, so an earlier call must not change a later result. Record names point back to offset 12,
 * so every test here writes a question before any record.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dns/dnsParser.h"

namespace hxproxy {
namespace {

using Bytes = std::vector<uint8_t>;

// Small builder for test messages.
struct Msg {
    // The message bytes; each builder call appends to the end, so the order of calls is the order
    // on the wire.
    Bytes b;
    // Writes the 12-byte header with a fixed id. The two flag bytes differ between a query and a
    // response, and the question and answer counts are stored big-endian: an = 900, as in one
    // header case, gives 0x03 then 0x84 in bytes 6 and 7.
    Msg(bool response, uint16_t qd, uint16_t an) {
        b = {0x12,
             0x34,
             static_cast<uint8_t>(response ? 0x81 : 0x01),
             static_cast<uint8_t>(response ? 0x80 : 0x00),
             0,
             0,
             0,
             0,
             0,
             0,
             0,
             0};
        b[4] = qd >> 8;
        b[5] = qd & 0xff;
        b[6] = an >> 8;
        b[7] = an & 0xff;
    }
    Msg& name(const std::string& dotted) {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            size_t end = dot == std::string::npos ? dotted.size() : dot;
            b.push_back(static_cast<uint8_t>(end - start));
            b.insert(b.end(), dotted.begin() + start, dotted.begin() + end);
            // The last label has no dot after it, so the loop stops here instead of searching
            // again. A trailing dot also ends the loop, because start then equals the size.
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        b.push_back(0);
        return *this;
    }
    // Appends bytes unchanged, for hand-made record headers and deliberately broken names.
    Msg& raw(Bytes bytes) {
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A question is the name followed by four bytes: type 1 and class 1.
    Msg& question(const std::string& dotted) { return name(dotted).raw({0, 1, 0, 1}); }
    // Record whose name is a pointer to the first question (offset 12).
    Msg& record(uint16_t type, Bytes rdata) {
        // After the pointer come the type, class 1, a TTL of 60 and the rdata length, all
        // big-endian. The rdata is not checked against the type, so a 3-byte A record can be
        // built.
        raw({0xC0, 0x0C, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type & 0xff), 0, 1, 0, 0, 0,
             60, static_cast<uint8_t>(rdata.size() >> 8), static_cast<uint8_t>(rdata.size() & 0xff)});
        return raw(rdata);
    }
};

// The AAAA rdata that parse renders as "2001:db8::1".
const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The cases pin checkHeader's limits. A query passes with 4 questions and fails with 5, and 900
// answers do not fail a query. A response passes with 9 questions and 50 answers and fails at 51
// answers.
TEST(DnsParser, HeaderCheckCases) {
    struct Case {
        bool response;
        uint16_t qd, an;
        bool ok;
    } cases[] = {{false, 4, 0, true},
                 {false, 5, 0, false},
                 {false, 1, 900, true},
                 {true, 9, 50, true},
                 {true, 1, 51, false}};
    for (const auto& c : cases) {
        Msg m(c.response, c.qd, c.an);
        EXPECT_EQ(DnsParser::checkHeader(m.b.data(), m.b.size()), c.ok) << c.qd << "/" << c.an;
    }
    // One byte short of a header: checkHeader fails, and parse returns an empty info with kind 0.
    Msg shortMsg(false, 1, 0);
    EXPECT_FALSE(DnsParser::checkHeader(shortMsg.b.data(), 11));
    DnsPacketInfo info = DnsParser().parse(shortMsg.b.data(), 11);
    EXPECT_EQ(info.kind, 0);
    EXPECT_TRUE(info.domain.empty());
}

TEST(DnsParser, QueryDomain) {
    Msg m(false, 1, 0);
    m.question("www.example.com");
    DnsPacketInfo info = DnsParser().parse(m.b.data(), m.b.size());
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.domain, "www.example.com");

    // A question whose name is only a compression pointer still counts as a query (kind 1), but it
    // yields no domain.
    Msg pointer(false, 1, 0);
    pointer.raw({0xC0, 0x0C, 0, 1, 0, 1});
    info = DnsParser().parse(pointer.b.data(), pointer.b.size());
    EXPECT_EQ(info.kind, 1);
    EXPECT_TRUE(info.domain.empty());
}

TEST(DnsParser, QuestionNameLengthLimit) {
    // 63 + 63 characters and one dot make 127.
    std::string ok = std::string(63, 'a') + "." + std::string(63, 'b');
    // One character longer, 128 in all, with a 64-character label; parse gives no domain for it.
    std::string tooLong = std::string(63, 'a') + "." + std::string(64, 'b');
    Msg a(false, 1, 0);
    a.question(ok);
    EXPECT_EQ(DnsParser().parse(a.b.data(), a.b.size()).domain, ok);
    Msg b(false, 1, 0);
    b.question(tooLong);
    EXPECT_TRUE(DnsParser().parse(b.b.data(), b.b.size()).domain.empty());
}

// The CNAME adds nothing. The A and AAAA answers come out as text in message order, and kind 0
// marks a response.
TEST(DnsParser, ResponseAnswersInOrderSkippingCname) {
    Msg m(true, 1, 4);
    m.question("example.com");
    m.record(5, {3, 'w', 'w', 'w', 0xC0, 0x0C});  // CNAME
    m.record(1, {192, 0, 2, 1});
    m.record(28, kV6);
    m.record(1, {192, 0, 2, 2});
    DnsPacketInfo info = DnsParser().parse(m.b.data(), m.b.size());
    EXPECT_EQ(info.kind, 0);
    EXPECT_EQ(info.domain, "example.com");
    EXPECT_EQ(info.answers, (std::vector<std::string>{"192.0.2.1", "2001:db8::1", "192.0.2.2"}));

    // A response with no answers still reports its question's domain and an empty answer list.
    Msg empty(true, 1, 0);
    empty.question("example.com");
    info = DnsParser().parse(empty.b.data(), empty.b.size());
    EXPECT_EQ(info.domain, "example.com");
    EXPECT_TRUE(info.answers.empty());
}

// Each case puts a bad name on the first of two answers. The parse then returns neither a domain
// nor answers, even though the second record is well formed.
TEST(DnsParser, BadPointersFailTheAnswerSection) {
    struct Case {
        const char* what;
        Bytes recordName;
    } cases[] = {
        {"pointer to itself", {0xC0, 29}},  // the record starts at offset 29
        {"pointer into the header", {0xC0, 11}},
        {"pointer past the end", {0xC0, 0xFF}},
        {"loop through a label", {1, 'x', 0xC0, 29}},
    };
    for (const auto& c : cases) {
        Msg m(true, 1, 2);
        m.question("example.com");  // 12 + 13 + 4 = 29
        // Completes the first record by hand after the case's name: type A, class 1, TTL 60 and a
        // 4-byte address.
        m.raw(c.recordName).raw({0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1});
        m.record(1, {192, 0, 2, 2});
        DnsPacketInfo info = DnsParser().parse(m.b.data(), m.b.size());
        EXPECT_TRUE(info.domain.empty()) << c.what;
        EXPECT_TRUE(info.answers.empty()) << c.what;
    }
}

// The second record claims 0x0100 = 256 bytes of rdata, but only 4 follow. The domain is dropped
// while the first record's address survives. Compare a bad name on the first record, which leaves
// no answers at all.
TEST(DnsParser, RdlengthBeyondMessageFails) {
    Msg m(true, 1, 2);
    m.question("example.com");
    m.record(1, {192, 0, 2, 1});
    m.raw({0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0x01, 0x00, 1, 2, 3, 4});
    DnsPacketInfo info = DnsParser().parse(m.b.data(), m.b.size());
    EXPECT_TRUE(info.domain.empty());
    EXPECT_EQ(info.answers, std::vector<std::string>{"192.0.2.1"});  // kept from before the failure
}

// Every proper prefix of a valid message is parsed and then rewritten. No prefix may report a
// domain, and neither call may return more than the two address answers the whole message has (the
// CNAME is not one).
TEST(DnsParser, EveryTruncationIsSafe) {
    Msg m(true, 2, 3);
    m.question("a.example.com").question("b.example.com");
    m.record(5, {1, 'c', 0xC0, 0x0C});
    m.record(1, {192, 0, 2, 1});
    m.record(28, kV6);
    DnsParser parser;
    DnsPacketInfo whole = parser.parse(m.b.data(), m.b.size());
    ASSERT_EQ(whole.answers.size(), 2u);
    for (size_t len = 0; len < m.b.size(); ++len) {
        Bytes cut(m.b.begin(), m.b.begin() + len);  // exact-size copy so ASan sees overreads
        DnsPacketInfo info = parser.parse(cut.data(), static_cast<uint32_t>(cut.size()));
        EXPECT_TRUE(info.domain.empty()) << len;
        EXPECT_LE(info.answers.size(), 2u);
        auto replaced =
            parser.replaceAnswers(cut.data(), static_cast<uint32_t>(cut.size()), {"10.0.0.1", "::1"});
        EXPECT_TRUE(replaced.size() <= 2);
    }
}

// The list holds the IPv4 and the IPv6 replacement text, and an empty text leaves that family's
// records alone. replaceAnswers returns one text per family written, not one per record: two A
// records rewritten give a single entry.
TEST(DnsParser, ReplaceAnswersRewritesAddressRecordsOnly) {
    Msg m(true, 1, 4);
    m.question("example.com");
    m.record(1, {192, 0, 2, 1});
    m.record(28, kV6);
    m.record(1, {192, 0, 2, 2});
    m.record(1, {192, 0, 2});  // malformed A record: not an address to rewrite
    DnsParser parser;
    auto written = parser.replaceAnswers(m.b.data(), m.b.size(), {"10.0.0.1", ""});
    EXPECT_EQ(written, std::vector<std::string>{"10.0.0.1"});
    DnsPacketInfo info = parser.parse(m.b.data(), m.b.size());
    EXPECT_EQ(info.answers, (std::vector<std::string>{"10.0.0.1", "2001:db8::1", "10.0.0.1"}));

    // With both families given, the AAAA record is rewritten too. This call works on bytes the
    // first call already rewrote.
    written = parser.replaceAnswers(m.b.data(), m.b.size(), {"10.0.0.2", "2001:db8::99"});
    EXPECT_EQ(written, (std::vector<std::string>{"10.0.0.2", "2001:db8::99"}));
    EXPECT_EQ(parser.parse(m.b.data(), m.b.size()).answers,
              (std::vector<std::string>{"10.0.0.2", "2001:db8::99", "10.0.0.2"}));
}

// An unparsable replacement throws, and the byte comparison shows nothing was written before the
// throw.
TEST(DnsParser, ReplaceAnswersWithBadTextThrowsAndLeavesMessage) {
    Msg m(true, 1, 1);
    m.question("example.com");
    m.record(1, {192, 0, 2, 1});
    Bytes before = m.b;
    EXPECT_ANY_THROW(DnsParser().replaceAnswers(m.b.data(), m.b.size(), {"not-an-address", ""}));
    EXPECT_EQ(m.b, before);
}

// A one-letter name gives 12 header bytes, 3 name bytes and 4 type/class bytes. Bytes 2 to 11 hold
// the flags, a question count of 1 and zero for every other count.
TEST(DnsParser, BuildQuery) {
    DnsParser parser;
    Bytes a = parser.buildQuery("a");
    ASSERT_EQ(a.size(), 12u + 3 + 4);
    EXPECT_EQ(Bytes(a.begin() + 2, a.begin() + 12), (Bytes{0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(a.begin() + 12, a.end()), (Bytes{1, 'a', 0, 0, 1, 0, 1}));

    // A trailing dot is dropped: the two queries match everywhere after the random id.
    Bytes dotted = parser.buildQuery("example.com.");
    Bytes plain = parser.buildQuery("example.com");
    EXPECT_EQ(Bytes(dotted.begin() + 2, dotted.end()), Bytes(plain.begin() + 2, plain.end()));

    DnsPacketInfo info = parser.parse(plain.data(), plain.size());
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(info.domain, "example.com");

    // Query ids are random: 16 queries with one id would be a 1 in 2^60 event.
    bool differs = false;
    // Stops at the first query whose id differs from the one in plain.
    for (int i = 0; i < 16 && !differs; ++i) {
        Bytes q = parser.buildQuery("x");
        differs = q[0] != plain[0] || q[1] != plain[1];
    }
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace hxproxy
