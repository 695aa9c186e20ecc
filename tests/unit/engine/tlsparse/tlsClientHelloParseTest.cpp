/*
 * Checks TLSClientHelloParse on ClientHello records from two sources. Real ones come from an
 * OpenSSL client through memory BIOs and are checked field by field against a separate reading
 * done with kaitai's kstream. Others are built by hand from helpers that write big-endian
 * length-prefixed fields. Every input is parsed whole and at every cut with the same parser and
 * request objects, and each cut must match the whole parse in result, consumed count and request.
 * Further tests pin the server name list rules, extension blocks that end inside a field, the
 * header bytes that identify a record, lengths that only wait for data, and the shared-buffer
 * interface.
 */
#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine/binstream/kstream.h"
#include "engine/tlsparse/httpRequest.h"
#include "engine/tlsparse/tlsClientHelloParse.h"

using namespace hxproxy;

namespace {

using Bytes = std::vector<uint8_t>;

struct Outcome {
    RequestParseResult result;
    size_t consumed;
    TLSClientHelloRequest request;
};

// Parses the input in two parts with the same parser and request objects.
Outcome parseSplit(const Bytes& input, size_t cut) {
    // Unlike the HTTP test, the same parser and request objects continue into the second part,
    // with no copies.
    TLSClientHelloParse parser;
    TLSClientHelloRequest request;
    size_t length = 0;
    RequestParseResult r = parser.parseBytes(request, input.data(), cut, length);
    if (r != ParseIncomplete) return {r, length, request};
    // The count is zeroed so it covers only the second part; the cut is then added back.
    length = 0;
    r = parser.parseBytes(request, input.data() + cut, input.size() - cut, length);
    // Incomplete maps to size + 1, as in the expectations; a decided result becomes a position in
    // the whole input.
    return {r, r == ParseIncomplete ? input.size() + 1 : cut + length, request};
}

Outcome parseWhole(const Bytes& input) {
    return parseSplit(input, input.size());
}

void expectSameAtEveryCut(const Bytes& input, const Outcome& whole) {
    // The cut runs from 0 to the input's size inclusive, so empty first and second parts are both
    // tried.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        const Outcome split = parseSplit(input, cut);
        ASSERT_EQ(split.result, whole.result) << "cut at " << cut;
        ASSERT_EQ(split.consumed, whole.consumed) << "cut at " << cut;
        ASSERT_TRUE(split.request == whole.request) << "cut at " << cut;
    }
}

void put16(Bytes& b, size_t v) {
    // Writes the low 16 bits big-endian, high byte first, as TLS length and type fields are laid
    // out.
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

Bytes extension(uint16_t type, const Bytes& data) {
    // Lays out an extension as a two-byte type, a two-byte data length, then the data.
    Bytes e;
    put16(e, type);
    put16(e, data.size());
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

// The server name extension's data: list length, then (type, name) entries.
Bytes serverNameData(const std::vector<std::pair<uint8_t, std::string>>& entries) {
    Bytes list;
    // Each entry is one type byte, a two-byte name length, then the name. {0, "example.com"} gives
    // 1 + 2 + 11 = 14 bytes.
    for (const auto& [type, name] : entries) {
        list.push_back(type);
        put16(list, name.size());
        list.insert(list.end(), name.begin(), name.end());
    }
    Bytes data;
    // The two-byte list length comes first, so a 14-byte list makes 16 bytes of extension data:
    // list length 0x000E, as the cases at 837 and 839 expect.
    put16(data, list.size());
    data.insert(data.end(), list.begin(), list.end());
    return data;
}

// A ClientHello record around the given extensions block (none when null).
Bytes clientHello(const Bytes* extensions, uint8_t recordMinor = 1) {
    // Client version 3.3, then 32 random bytes 0 to 31, so every hello built here shares the same
    // fixed fields.
    Bytes body = {0x03, 0x03};
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<uint8_t>(i));
    body.push_back(4);  // session id
    body.insert(body.end(), {0xAA, 0xBB, 0xCC, 0xDD});
    put16(body, 4);  // cipher suites
    body.insert(body.end(), {0x13, 0x01, 0xC0, 0x2F});
    body.push_back(1);  // compression methods
    body.push_back(0);
    // A null pointer leaves out even the extensions length, so the hello ends after the
    // compression methods; the parser reports that as Incomplete.
    if (extensions) {
        put16(body, extensions->size());
        body.insert(body.end(), extensions->begin(), extensions->end());
    }
    // Handshake type 1, then a 24-bit length whose top byte is written as 0, since put16 fills
    // only the low two bytes.
    Bytes handshake = {0x01, 0x00};
    put16(handshake, body.size());
    handshake.insert(handshake.end(), body.begin(), body.end());
    // A five-byte record header: the type, version 3.recordMinor, and the two-byte length of the
    // handshake that follows.
    Bytes record = {0x16, 0x03, recordMinor};
    put16(record, handshake.size());
    record.insert(record.end(), handshake.begin(), handshake.end());
    return record;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The first flight of an OpenSSL client with SNI, captured from a memory BIO.
Bytes opensslClientHello(const std::string& host, int maxVersion, bool alpn) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    SSL* ssl = SSL_new(ctx);
    // An empty host sends no server name extension, and the case then expects an empty
    // m_serverName.
    if (!host.empty()) SSL_set_tlsext_host_name(ssl, host.c_str());
    if (alpn) {
        // ALPN names are length-prefixed; sizeof minus 1 drops the string literal's terminating
        // NUL.
        static const unsigned char protos[] = "\x02h2\x08http/1.1";
        SSL_set_alpn_protos(ssl, protos, sizeof protos - 1);
    }
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // The SSL object takes ownership of both BIOs, so SSL_free releases them.
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    SSL_do_handshake(ssl);  // stops waiting for the server
    char* data = nullptr;
    // data points into the BIO's memory, so the bytes are copied into hello before SSL_free frees
    // it.
    const long n = BIO_get_mem_data(out, &data);
    Bytes hello(data, data + n);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

struct ReferenceExtension {
    uint16_t type;
    Bytes data;
};

// An independent reading of a well-formed ClientHello with the stream reader.
std::vector<ReferenceExtension> referenceExtensions(const Bytes& hello, std::string& serverName) {
    // Walks the record with the layout spelled out: content type, record version, record length,
    // handshake type, 24-bit length, client version, random, then length-prefixed session id,
    // cipher suites and compression methods, each skipped by its own length.
    kaitai::kstream ks(std::string(hello.begin(), hello.end()));
    EXPECT_EQ(ks.read_u1(), 22);
    ks.read_u2be();
    const uint16_t recordLength = ks.read_u2be();
    // The record length plus the 5-byte header must equal the capture, so the capture is one whole
    // record.
    EXPECT_EQ(recordLength + 5u, hello.size());
    EXPECT_EQ(ks.read_u1(), 1);
    // The handshake length plus 9 (5 record bytes and 4 handshake header bytes) must also equal
    // the capture.
    EXPECT_EQ(ks.read_bits_int_be(24) + 9u, hello.size());
    ks.read_u2be();
    ks.read_bytes(32);
    ks.read_bytes(ks.read_u1());
    ks.read_bytes(ks.read_u2be());
    ks.read_bytes(ks.read_u1());
    // The extensions length is added to the current position to get the block's end offset.
    const uint64_t end = ks.read_u2be() + ks.pos();
    std::vector<ReferenceExtension> exts;
    while (ks.pos() < end) {
        const uint16_t type = ks.read_u2be();
        const std::string data = ks.read_bytes(ks.read_u2be());
        exts.push_back({type, Bytes(data.begin(), data.end())});
        // For the server name extension, the list length is skipped, the first entry's type must
        // be 0, and its name is read.
        if (type == 0) {
            kaitai::kstream sni(data);
            sni.read_u2be();
            EXPECT_EQ(sni.read_u1(), 0);
            serverName = sni.read_bytes(sni.read_u2be());
        }
    }
    // The block must end exactly at the record's end, with no bytes left over.
    EXPECT_TRUE(ks.is_eof());
    return exts;
}

}  // namespace

TEST(TLSClientHelloParseTest, OpenSslClientHellos) {
    struct Case {
        std::string host;
        int maxVersion;
        bool alpn;
    };
    // The cases cover TLS 1.3 and 1.2 maximums, with and without ALPN, a 200-letter label, and no
    // server name.
    const Case cases[] = {
        {"example.com", TLS1_3_VERSION, false},
        {"a.b", TLS1_2_VERSION, true},
        {"www." + std::string(200, 'x') + ".example.org", TLS1_3_VERSION, true},
        {"", TLS1_2_VERSION, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const Bytes hello = opensslClientHello(c.host, c.maxVersion, c.alpn);
        ASSERT_GT(hello.size(), 50u);
        std::string referenceName;
        const std::vector<ReferenceExtension> reference = referenceExtensions(hello, referenceName);

        const Outcome whole = parseWhole(hello);
        ASSERT_EQ(whole.result, ParseComplete);
        EXPECT_EQ(whole.consumed, hello.size());  // complete at the last byte
        const TLSClientHelloRequest& r = whole.request;
        EXPECT_EQ(r.m_serverName, c.host);
        EXPECT_EQ(referenceName, c.host);
        EXPECT_EQ(r.m_contentType, 22);
        EXPECT_EQ(r.m_handshakeType, 1);
        EXPECT_EQ(r.m_random.size(), 32u);
        EXPECT_EQ(r.m_sessionId.size(), r.m_sessionIdLength);
        EXPECT_EQ(r.m_compressionMethods.size(), r.m_compressionMethodsLength);
        ASSERT_EQ(r.m_extensions.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            const TlsExtension& ext = r.m_extensions[i];
            // Type and length are stored as raw two-byte arrays, so they are rebuilt big-endian
            // before being compared with the reference.
            EXPECT_EQ((ext.type[0] << 8) | ext.type[1], reference[i].type);
            EXPECT_EQ(static_cast<size_t>((ext.length[0] << 8) | ext.length[1]), reference[i].data.size());
            if (reference[i].type == 0) {
                // For the server name extension only the first 5 data bytes are kept (list length,
                // name type, name length); the name itself goes to m_serverName and m_serverNames.
                EXPECT_EQ(ext.data, Bytes(reference[i].data.begin(), reference[i].data.begin() + 5));
                // The stored list length equals the extension's whole data size, two bytes more
                // than the list-length field holds.
                EXPECT_EQ(r.m_serverNameListLength, reference[i].data.size());
                ASSERT_EQ(r.m_serverNames.size(), 1u);
            } else {
                EXPECT_EQ(ext.data, reference[i].data);
            }
        }
        expectSameAtEveryCut(hello, whole);
    }
}

TEST(TLSClientHelloParseTest, ByteCases) {
    // Extension type 0 is read as the server name and type 16 is the ALPN variant; concatenating
    // them sets the order inside the block.
    const Bytes sni = extension(0, serverNameData({{0, "example.com"}}));
    const Bytes alpn = extension(16, {0x00, 0x03, 0x02, 'h', '2'});
    const Bytes empty;
    const Bytes sniThenAlpn = concat({sni, alpn});
    const Bytes alpnOnly = alpn;
    const Bytes withPort = extension(0, serverNameData({{0, "example.com:8443"}}));
    // These blocks end the name list early or hold malformed entries, and are paired with ALPN so
    // the cases can show whether ALPN is read.
    const Bytes emptyNameEndsList = concat({extension(0, serverNameData({{0, ""}})), alpn});
    const Bytes otherNameType = concat({extension(0, serverNameData({{7, "opaque"}})), alpn});
    const Bytes twoEntries =
        concat({extension(0, serverNameData({{0, "first.test"}, {0, "second.test"}})), alpn});
    const Bytes emptyNameThenMore = extension(0, serverNameData({{0, ""}, {0, "x"}}));
    // The list length 5 covers the type byte, a name length of 9 and just two letters, so the name
    // claims more bytes than the list has.
    const Bytes nameRunsPastList = concat({extension(0, {0x00, 0x05, 0x00, 0x00, 0x09, 'a', 'b'}), alpn});
    // A bare block, with no wrapper from extension(): a type-0 extension claiming 9 data bytes
    // where only 4 remain.
    const Bytes listLongerThanBlock = {0x00, 0x00, 0x00, 0x09, 0x00, 0x07, 0x00, 0x00};

    struct Case {
        const char* name;
        Bytes input;
        RequestParseResult expected;
        size_t consumed;  // 0: the input's length
        std::function<void(const TLSClientHelloRequest&)> check;
    };
    // A consumed value of size - alpn.size() means parsing stops at the end of the server name
    // extension and the ALPN bytes are never read.
    const std::vector<Case> cases = {
        {"server name then ALPN", clientHello(&sniThenAlpn), ParseComplete, 0,
         [](const TLSClientHelloRequest& r) {
             EXPECT_EQ(r.m_serverName, "example.com");
             ASSERT_EQ(r.m_extensions.size(), 2u);
             EXPECT_EQ(r.m_extensions[0].data, (Bytes{0x00, 0x0E, 0x00, 0x00, 0x0B}));
             EXPECT_EQ(r.m_extensions[1].type, (Bytes{0x00, 0x10}));
             EXPECT_EQ(r.m_serverNameListLength, 16);
             ASSERT_EQ(r.m_serverNames.size(), 1u);
             EXPECT_EQ(r.m_serverNames[0].listLength, (Bytes{0x00, 0x0E}));
             EXPECT_EQ(r.m_serverNames[0].nameLength, (Bytes{0x00, 0x0B}));
             EXPECT_EQ(r.m_sessionId, (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));
             EXPECT_EQ(r.m_cipherSuites, (Bytes{0x13, 0x01, 0xC0, 0x2F}));
             EXPECT_EQ(r.m_recordVersion, (Bytes{0x03, 0x01}));
             EXPECT_EQ(r.m_clientVersion, (Bytes{0x03, 0x03}));
             EXPECT_EQ(r.m_handshakeLength.size(), 3u);
         }},
        {"no extensions bytes", clientHello(nullptr), ParseIncomplete, 0, nullptr},
        {"extensions length 0", clientHello(&empty), ParseComplete, 0,
         [](const TLSClientHelloRequest& r) {
             EXPECT_TRUE(r.m_serverName.empty());
             EXPECT_TRUE(r.m_extensions.empty());
         }},
        {"no server name extension", clientHello(&alpnOnly), ParseComplete, 0,
         [](const TLSClientHelloRequest& r) { EXPECT_TRUE(r.m_serverName.empty()); }},
        {"host with port stored as sent", clientHello(&withPort), ParseComplete, 0,
         [](const TLSClientHelloRequest& r) { EXPECT_EQ(r.m_serverName, "example.com:8443"); }},
        {"empty name ends the list", clientHello(&emptyNameEndsList), ParseComplete,
         clientHello(&emptyNameEndsList).size() - alpn.size(),
         [](const TLSClientHelloRequest& r) { EXPECT_TRUE(r.m_serverName.empty()); }},
        {"other name type ends the list", clientHello(&otherNameType), ParseComplete,
         clientHello(&otherNameType).size() - alpn.size(),
         [](const TLSClientHelloRequest& r) {
             EXPECT_TRUE(r.m_serverName.empty());
             EXPECT_EQ(r.m_serverNames[0].data, (Bytes{0x00, 0x06, 'o', 'p', 'a', 'q', 'u'}));
         }},
        {"second entry skipped", clientHello(&twoEntries), ParseComplete, 0,
         [](const TLSClientHelloRequest& r) {
             EXPECT_EQ(r.m_serverName, "first.test");
             EXPECT_EQ(r.m_extensions.size(), 2u);
         }},
        {"empty name with list bytes left", clientHello(&emptyNameThenMore), ParseError,
         clientHello(&emptyNameThenMore).size() - 4, nullptr},
        {"name runs past the list", clientHello(&nameRunsPastList), ParseError,
         clientHello(&nameRunsPastList).size() - alpn.size() + 1, nullptr},
        {"list longer than the block", clientHello(&listLongerThanBlock), ParseComplete, 0,
         [](const TLSClientHelloRequest& r) { EXPECT_TRUE(r.m_serverName.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome whole = parseWhole(c.input);
        EXPECT_EQ(whole.result, c.expected);
        // A consumed value of 0 stands for the input's length, and Incomplete always maps to size
        // + 1.
        const size_t consumed = c.expected == ParseIncomplete ? c.input.size() + 1
                                : c.consumed                  ? c.consumed
                                                              : c.input.size();
        EXPECT_EQ(whole.consumed, consumed);
        if (c.check) c.check(whole.request);
        // Every case is also cut at every byte, including the error cases, whose deciding byte
        // must not move with the cut.
        expectSameAtEveryCut(c.input, whole);
    }
}

TEST(TLSClientHelloParseTest, BlockEndingInsideAFieldCompletesThere) {
    // An extensions block of 3 bytes ends inside the first extension's
    // length field; the parse ends with the block, not beyond it.
    Bytes block = {0x00, 0x10, 0x00};
    Bytes hello = clientHello(&block);
    hello.insert(hello.end(), {0x16, 0x03, 0x01});  // whatever follows is not read
    const Outcome out = parseWhole(hello);
    EXPECT_EQ(out.result, ParseComplete);
    // Only the three trailing bytes go unread: the parse completes at the block's last byte.
    EXPECT_EQ(out.consumed, hello.size() - 3);
    // The blocks tried are 1 byte, 2 bytes, and a type-0 extension claiming 5 data bytes with only
    // 2 present; each completes at the block's end.
    for (const Bytes& b : {Bytes{0x00}, Bytes{0x00, 0x00}, Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x03}}) {
        const Outcome o = parseWhole(clientHello(&b));
        EXPECT_EQ(o.result, ParseComplete);
        EXPECT_EQ(o.consumed, clientHello(&b).size());
    }
}

TEST(TLSClientHelloParseTest, IdentifyingBytes) {
    const Bytes alpn = extension(16, {0x00, 0x03, 0x02, 'h', '2'});
    const Bytes good = clientHello(&alpn);
    struct Case {
        const char* name;
        size_t at;
        uint8_t value;
        RequestParseResult expected;
    };
    // Each case overwrites one byte of a good hello. Errors must be decided at that byte, at + 1
    // consumed; record minor 0 and any client version at index 9 are accepted.
    const Case cases[] = {
        {"content type", 0, 23, ParseError},        {"record major", 1, 2, ParseError},
        {"record minor above 3", 2, 4, ParseError}, {"record minor 0", 2, 0, ParseComplete},
        {"handshake type", 5, 2, ParseError},       {"client version unchecked", 9, 0x7F, ParseComplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = good;
        input[c.at] = c.value;
        const Outcome out = parseWhole(input);
        EXPECT_EQ(out.result, c.expected);
        if (c.expected == ParseError) {
            EXPECT_EQ(out.consumed, c.at + 1);
        }
    }
    // HTTP and SSH text both fail at their first byte, so a stream is told apart from TLS right
    // away.
    for (const std::string& other :
         {std::string("GET / HTTP/1.1\r\n"), std::string("SSH-2.0-OpenSSH_9.2\r\n")}) {
        const Outcome out = parseWhole(Bytes(other.begin(), other.end()));
        EXPECT_EQ(out.result, ParseError);
        EXPECT_EQ(out.consumed, 1u);
    }
}

TEST(TLSClientHelloParseTest, AnnouncedLengthsOnlyWaitForData) {
    // Every length at its maximum, with almost no data behind it.
    Bytes hello = {0x16, 0x03, 0x03, 0xFF, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0x03, 0x03};
    hello.insert(hello.end(), 32, 0);
    hello.push_back(0xFF);
    hello.insert(hello.end(), 255, 0);
    hello.insert(hello.end(), {0xFF, 0xFF, 0x01});
    const Outcome out = parseWhole(hello);
    // Huge lengths are not errors; the parser waits for more data and keeps only the one cipher
    // byte received so far.
    EXPECT_EQ(out.result, ParseIncomplete);
    EXPECT_EQ(out.request.m_cipherSuites.size(), 1u);
}

TEST(TLSClientHelloParseTest, SharedBufferInterfaceAndBadCast) {
    const Bytes sni = extension(0, serverNameData({{0, "buf.test"}}));
    const Bytes hello = clientHello(&sni);
    BufferPtr buffer = makeRc<BufferAllocated>(hello.size() + 8, BUF_GROW);
    buffer->write(reinterpret_cast<const uint8_t*>("pad"), 3);
    buffer->write(hello.data(), hello.size());
    // The read offset skips "pad", so the parse must start at the hello and not at the allocation.
    buffer->advance(3);
    TLSClientHelloParse parser;
    TLSClientHelloRequest request;
    size_t length = 0;
    EXPECT_EQ(parser.parse(request, buffer, length, true), ParseComplete);
    EXPECT_TRUE(request.m_parseContent);
    EXPECT_EQ(request.m_serverName, "buf.test");
    // toString gives an empty string for a parsed ClientHello.
    EXPECT_EQ(request.toString(), "");

    HttpRequest http;
    length = 0;
    // Handing the TLS parser an HttpRequest raises std::bad_cast, the mirror of the HTTP parser
    // test.
    EXPECT_THROW(parser.parse(http, buffer, length), std::bad_cast);
}
