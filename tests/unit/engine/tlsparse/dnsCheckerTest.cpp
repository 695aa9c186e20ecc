// The first-packet sniffer over curl's real first bytes (captured by a
// listener on loopback) fed in chunks of several sizes, and over hand-made
// request heads for the Host, User-Agent and CONNECT rules.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/tlsparse/httpRequestParser.h"
#include "engine/tlsparse/tlsClientHelloParse.h"
#include "engine/tlsparse/dnsChecker.h"
#include "tests/support/command.h"
#include "tests/unit/engine/config/logCapture.h"

namespace hxproxy {
namespace {

using Bytes = std::vector<uint8_t>;

BufferPtr bufferOf(const uint8_t* data, size_t size) {
    // The capacity of size plus 64 leaves room for the 32 bytes of headroom set before the write,
    // so the checker never gets data at offset 0 of the allocation.
    auto buffer = BufferAllocated::create(size + 64, 0);
    buffer->init_headroom(32);
    buffer->write(data, size);
    return buffer;
}

BufferPtr bufferOf(const std::string& text) {
    // An empty string gives an empty but non-null buffer, which the last test tells apart from a
    // null BufferPtr.
    return bufferOf(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Each call's result, feeding `input` in chunks of `chunk` bytes.
std::vector<bool> feed(DnsChecker& checker, const Bytes& input, size_t chunk) {
    // One result per call. The last chunk may be short: 10 bytes in chunks of 7 are fed as 7, then
    // 3.
    std::vector<bool> results;
    for (size_t at = 0; at < input.size(); at += chunk) {
        const size_t take = std::min(chunk, input.size() - at);
        results.push_back(checker.check(bufferOf(input.data() + at, take)));
    }
    return results;
}

// The bytes the one curl connection sends first: read until the request
// head ends or, for TLS, the first record is whole.
Bytes captureCurl(std::vector<std::string> argv, const std::string& portMarker, bool tls) {
    // The address is zeroed, so its port is 0 and bind picks a free loopback port; getsockname
    // then reads that port back for curl's arguments.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(listener, 1) != 0) {
        close(listener);
        ADD_FAILURE() << "no loopback listener";
        return {};
    }
    socklen_t length = sizeof at;
    getsockname(listener, reinterpret_cast<sockaddr*>(&at), &length);
    const std::string port = std::to_string(ntohs(at.sin_port));
    for (auto& arg : argv) {
        const size_t marker = arg.find(portMarker);
        if (marker != std::string::npos) arg.replace(marker, portMarker.size(), port);
    }

    hxtest::CommandResult curl;
    // curl runs on its own thread because runCommand waits for curl to exit while this thread has
    // to accept and read. curl's result is read only after the join at 95.
    std::thread program([&] { curl = hxtest::runCommand(argv); });
    Bytes bytes;
    pollfd waiting{listener, POLLIN, 0};
    // If curl does not connect within 30 seconds, nothing is read, and the check at 96 reports
    // curl's output.
    if (poll(&waiting, 1, 30000) == 1) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        const auto complete = [&] {
            // A TLS record is whole once its 5-byte header and the big-endian length in bytes 3
            // and 4 are present: a length of 0x0200 needs 517 bytes. An HTTP head is whole at its
            // first blank line.
            if (tls) return bytes.size() >= 5 && bytes.size() >= 5 + size_t(bytes[3] << 8 | bytes[4]);
            const std::string text(bytes.begin(), bytes.end());
            return text.find("\r\n\r\n") != std::string::npos;
        };
        uint8_t chunk[4096];
        pollfd readable{connection, POLLIN, 0};
        // Reading stops when the data is complete, at 64 KiB, on a 30-second silence, or when curl
        // closes or errors.
        while (!complete() && bytes.size() < 65536 && poll(&readable, 1, 30000) == 1) {
            const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        // No reply is ever sent; closing the socket ends curl's wait, and its exit status is not
        // checked.
        close(connection);
    }
    close(listener);
    // The join must come before returning, since the thread writes curl, a local of this function.
    program.join();
    EXPECT_FALSE(bytes.empty()) << "curl sent nothing: " << curl.output;
    return bytes;
}

// Bytes up to and including the one that completes the request.
size_t completingLength(const Bytes& input, bool tls) {
    // For a complete parse, parsed is the completing byte's index plus one, the same rule the
    // parser tests pin down; both parsers must report ParseComplete on the capture.
    size_t parsed = 0;
    if (tls) {
        TLSClientHelloParse parser;
        TLSClientHelloRequest request;
        EXPECT_EQ(parser.parseBytes(request, input.data(), input.size(), parsed), ParseComplete);
    } else {
        HttpRequestParser parser;
        HttpRequest request;
        EXPECT_EQ(parser.parseBytes(request, input.data(), input.size(), parsed), ParseComplete);
    }
    return parsed;
}

// Captures the engine's log lines at debug level.
class DnsCheckerTest : public hxtest::LogCapture {};

TEST_F(DnsCheckerTest, CurlsFirstBytesInChunksGiveHostPortAgentAndProtocol) {
    // The test needs the curl binary at this path and is skipped without it.
    if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl missing";
    const std::string kPort = "@PORT@";
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        bool tls;
        std::string host;
        int32_t port;
        bool agent;  // the User-Agent is taken
        std::string protocol;
    } cases[] = {
        {"GET",
         {"curl", "-q", "-s", "-m", "10", "--noproxy", "*", "--connect-to", "a.test:8080:127.0.0.1:" + kPort,
          "http://a.test:8080/"},
         false,
         "a.test",
         8080,
         false,  // after the Host header: the walk stopped there
         "http"},
        {"CONNECT",
         {"curl", "-q", "-s", "-m", "10", "-p", "-x", "http://127.0.0.1:" + kPort, "https://a.test/"},
         false,
         "a.test",
         443,
         true,
         "http-connect"},
        {"ClientHello",
         {"curl", "-q", "-s", "-m", "10", "--noproxy", "*", "--resolve", "a.test:" + kPort + ":127.0.0.1",
          "https://a.test:" + kPort + "/"},
         true,
         "a.test",
         0,
         false,
         "tls"},
    };
    // GET goes through --connect-to, so curl names a.test:8080 while connecting to the listener.
    // CONNECT uses a proxy tunnel to a.test:443. The TLS case uses --resolve, so the server name
    // is a.test and no port is sniffed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes captured = captureCurl(c.argv, kPort, c.tls);
        ASSERT_FALSE(captured.empty());
        const std::string text(captured.begin(), captured.end());
        if (!c.tls) {
            // HTTP captures must carry curl's User-Agent, so that the agent expectation tests a
            // header that was really sent.
            ASSERT_NE(text.find("User-Agent: curl/"), std::string::npos) << text;
        }
        const size_t needed = completingLength(captured, c.tls);
        // Chunks of 1, 7 and the whole capture cover byte-by-byte feeding, a mid-field split and a
        // single call.
        for (const size_t chunk : {size_t(1), size_t(7), captured.size()}) {
            SCOPED_TRACE("chunks of " + std::to_string(chunk));
            DnsChecker checker;
            const std::vector<bool> results = feed(checker, captured, chunk);
            // This is the index of the call whose chunk holds the completing byte, ceil(needed /
            // chunk) - 1. For needed 75 and chunk 7, ceil gives 11, so call 10 (bytes 70 to 76) is
            // the first true; with one whole chunk it is call 0.
            const size_t firstTrue = (needed + chunk - 1) / chunk - 1;
            // Every call before it must return false and every call from it on true, so a resolved
            // checker keeps answering true.
            for (size_t i = 0; i < results.size(); ++i)
                ASSERT_EQ(results[i], i >= firstTrue) << "call " << i << " of " << results.size();
            EXPECT_EQ(checker.getHost(), c.host);
            EXPECT_EQ(checker.getPort(), c.port);
            EXPECT_EQ(checker.getAppProtocol(), c.protocol);
            EXPECT_EQ(checker.isConnect(), c.protocol == "http-connect");
            EXPECT_TRUE(checker.isDone());
            // CONNECT still counts as an http session; only the app protocol sets it apart.
            EXPECT_EQ(checker.getSessionProtocol(), c.tls ? "tls" : "http");
            // Only the CONNECT head yields an agent here; for GET the walk has stopped at the Host
            // header, before curl's User-Agent.
            if (c.agent) {
                EXPECT_EQ(checker.getUserAgent().rfind("curl/", 0), 0u) << checker.getUserAgent();
            } else {
                EXPECT_EQ(checker.getUserAgent(), "");
            }
        }
    }
}

TEST_F(DnsCheckerTest, HostHeaderValuesAndTheUserAgentRule) {
    // The cases show the Host rules. A valid decimal port from 0 to 65535 is split off the name. A
    // bad, signed, empty or out-of-range port is dropped, leaving the name with port 0. A
    // bracketed IPv6 value is kept whole with port 0. An empty name keeps the whole ":81" but
    // still gives port 81. A User-Agent counts only before Host, unless the method is CONNECT in
    // any case.
    struct Case {
        const char* what;
        std::string head;
        std::string host;
        int32_t port;
        std::string agent;
        std::string protocol;
    } cases[] = {
        {"no port", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n", "a.test", 0, "", "http"},
        {"IPv6 literal with a port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n",
         "[2001:db8::1]:8080", 0, "", "http"},
        {"port beyond the range", "GET / HTTP/1.1\r\nHost: a.test:65536\r\n\r\n", "a.test", 0, "", "http"},
        {"highest port", "GET / HTTP/1.1\r\nHost: a.test:65535\r\n\r\n", "a.test", 65535, "", "http"},
        {"port not a decimal", "GET / HTTP/1.1\r\nHost: a.test:80x\r\n\r\n", "a.test", 0, "", "http"},
        {"signed port", "GET / HTTP/1.1\r\nHost: a.test:-1\r\n\r\n", "a.test", 0, "", "http"},
        {"empty port", "GET / HTTP/1.1\r\nHost: a.test:\r\n\r\n", "a.test", 0, "", "http"},
        {"empty name", "GET / HTTP/1.1\r\nHost: :81\r\n\r\n", ":81", 81, "", "http"},
        {"agent before Host", "GET / HTTP/1.1\r\nuser-agent: ua/1\r\nHOST: a.test:81\r\n\r\n", "a.test", 81,
         "ua/1", "http"},
        {"agent after Host", "GET / HTTP/1.1\r\nHost: a.test:81\r\nUser-Agent: ua/1\r\n\r\n", "a.test", 81,
         "", "http"},
        {"CONNECT takes an agent after Host",
         "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\nUser-Agent: ua/2\r\n\r\n", "a.test", 443, "ua/2",
         "http-connect"},
        {"connect in lower case", "connect a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", "a.test", 443,
         "", "http-connect"},
        {"no Host header", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "", 0, "", "http"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DnsChecker checker;
        // A whole head in one call always resolves, even with no Host header, when the host stays
        // empty.
        EXPECT_TRUE(checker.check(bufferOf(c.head)));
        EXPECT_EQ(checker.getHost(), c.host);
        EXPECT_EQ(checker.getPort(), c.port);
        EXPECT_EQ(checker.getUserAgent(), c.agent);
        EXPECT_EQ(checker.getAppProtocol(), c.protocol);
    }
}

TEST_F(DnsCheckerTest, ASplitHeadLogsItsProgressAndACompleteOneStaysResolved) {
    DnsChecker checker;
    // The head stops inside "Host", so the call is false and no protocol is set yet.
    EXPECT_FALSE(checker.check(bufferOf("GET / HTTP/1.1\r\nHo")));
    // The progress line is logged with an empty host, which ends the text as "may be .".
    EXPECT_EQ(count("The buffer is a http request and not resolve completely, the host may be ."), 1u);
    EXPECT_EQ(checker.getAppProtocol(), "");
    // The rest of the header completes the head, so the host comes from the two chunks joined.
    EXPECT_TRUE(checker.check(bufferOf("st: a.test:8080\r\n\r\n")));
    EXPECT_EQ(count("The buffer is a http request and resolved completely, the host is a.test"), 1u);

    // Later bytes (a body, the next request) change nothing.
    EXPECT_TRUE(checker.check(bufferOf("GET / HTTP/1.1\r\nHost: b.test:9\r\n\r\n")));
    EXPECT_TRUE(checker.check(bufferOf("\x01\x02")));
    EXPECT_EQ(checker.getHost(), "a.test");
    EXPECT_EQ(checker.getPort(), 8080);
    EXPECT_TRUE(checker.isResolved());
}

TEST_F(DnsCheckerTest, SniffingIsDoneOnceTheNameIsKnownOrTheBytesAreNeitherProtocol) {
    const struct {
        const char* what;
        std::vector<std::string> chunks;
        bool done;
        std::string sessionProtocol;
    } cases[] = {
        {"a head naming its host", {"GET / HTTP/1.1\r\nHost: a.test\r\n\r\n"}, true, "http"},
        {"a head naming none", {"GET / HTTP/1.0\r\n\r\n"}, true, ""},
        {"half a head", {"GET / HTTP/1.1\r\nHo"}, false, ""},
        {"a head broken halfway", {"GET / HTTP/1.1\r\nHo", "\x01\r\n\r\n"}, true, ""},
        {"neither protocol", {"\x01\x02 binary"}, true, ""},
        {"half a ClientHello", {"\x16\x03\x01"}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DnsChecker checker;
        // Only the final state is checked here; the return of each call is ignored.
        for (const std::string& chunk : c.chunks) checker.check(bufferOf(chunk));
        EXPECT_EQ(checker.isDone(), c.done);
        EXPECT_EQ(checker.getSessionProtocol(), c.sessionProtocol);
    }
}

TEST_F(DnsCheckerTest, BytesOfNeitherProtocolGiveFalseQuietlyForTheWholeStream) {
    // A fixed seed gives the same noise on every run.
    std::mt19937 random(55);
    Bytes noise(600);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    noise[0] = 0x00;  // neither a method's first letter nor a TLS record
    for (const size_t chunk : {size_t(1), size_t(7), noise.size()}) {
        DnsChecker checker;
        for (const bool result : feed(checker, noise, chunk)) EXPECT_FALSE(result);
        EXPECT_EQ(checker.getHost(), "");
        EXPECT_EQ(checker.getAppProtocol(), "");
    }
    // The noise must produce no log line at all, which LogCapture's captured lines show.
    EXPECT_TRUE(lines.empty());

    // A request in the middle of another stream is payload, not a request:
    // it names no host.
    DnsChecker checker;
    // The first bytes decide the stream. Once they fit neither protocol, a well-formed head later
    // on is not looked at.
    EXPECT_FALSE(checker.check(bufferOf(std::string("\x00\x01", 2))));
    EXPECT_FALSE(checker.check(bufferOf("GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n")));
    EXPECT_EQ(checker.getHost(), "");

    // So is one after a request head that broke halfway.
    DnsChecker broken;
    // A head that breaks partway also decides the stream, so later heads are ignored.
    EXPECT_FALSE(broken.check(bufferOf("GET / HTTP/1.1\r\nHo")));
    EXPECT_FALSE(broken.check(bufferOf("\x01\r\n\r\n")));
    EXPECT_FALSE(broken.check(bufferOf("GET / HTTP/1.1\r\nHost: evil.test\r\n\r\n")));
    EXPECT_EQ(broken.getAppProtocol(), "");

    // Empty chunks are no bytes at all.
    DnsChecker empty;
    // A null buffer and an empty buffer both return false without deciding the stream, so the head
    // that follows still resolves.
    EXPECT_FALSE(empty.check(BufferPtr()));
    EXPECT_FALSE(empty.check(bufferOf("")));
    EXPECT_TRUE(empty.check(bufferOf("GET / HTTP/1.1\r\nHost: a.test\r\n\r\n")));
}

}  // namespace
}  // namespace hxproxy
