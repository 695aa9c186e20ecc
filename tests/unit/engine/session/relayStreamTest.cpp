// TLS streams against hx-relay's TLS listener in a second namespace, with the
// run's certificate authority as trust anchor: verified connections carry the
// connectivity echo; failed verification, connect failures and cancellation
// raise the reports (or none) in the right order and rotate server names.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>

#include "engine/common/clientConfigure.h"
#include "engine/common/scramblePayload.h"
#include "engine/session/tlsHandshake.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/peers/testCertificates.h"
#include "tests/unit/engine/session/streamTestSupport.h"

namespace hxtest {
namespace {

using boost::asio::ip::tcp;
using Bytes = std::vector<uint8_t>;
using hxproxy::Handshake;
using hxproxy::TLSHandshake;

// The port hx-relay's TLS listener is bound to in SetUp; the refused-connect test aims one port
// above it, where nothing listens.
constexpr uint16_t kTlsPort = 7443;
// The name the per-run server certificate is issued for, next to the relay's link address; other
// names fail verification.
const char* kCertName = "relay.hx.test";

// Header 00 6E 5D 04, length, and the scrambled {"time":T,"ip":A}.
Bytes echoRequest(uint32_t time, const std::string& ip) {
    // Built by plain concatenation with no escaping, so `ip` has to be a plain dotted address.
    const std::string text = "{\"time\":" + std::to_string(time) + ",\"ip\":\"" + ip + "\"}";
    // Four fixed bytes, then the text length as two bytes, high byte first; a 30-byte text gives
    // 0x00 0x1E and a 36-byte request.
    Bytes out = {0x00, 0x6E, 0x5D, 0x04, uint8_t(text.size() >> 8), uint8_t(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    // Works in place on the whole frame; the echo test expects the relay to send back everything
    // from offset 6 on, unchanged.
    hxproxy::scramblePayload(std::span<uint8_t>(out));
    return out;
}

// Each test gets two fresh namespaces joined by one link, and hx-relay runs in the second one with
// TLS on the link's B address.
class RelayStreamTest : public NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A skipped test stops here, so m_relay stays empty and TearDown only runs the base
        // teardown.
        if (IsSkipped()) return;
        m_client = &addNamespace();
        m_relayNs = &addNamespace();
        m_link = link(*m_client, *m_relayNs);
        // The certificate names both the relay's link address and kCertName, which lets the case
        // with no configured name verify by address.
        const auto& cert = TestCertificates::perRun().server(m_link.addrB, kCertName);
        m_relay = std::make_unique<RelayProcess>(
            HX_RELAY_PATH, m_relayNs->name(),
            std::vector<std::string>{"--tls", m_link.addrB + ":" + std::to_string(kTlsPort), "--cert",
                                     cert.certFile, "--key", cert.keyFile});
    }
    void TearDown() override {
        // A non-zero exit status fails the test and prints what the relay wrote.
        if (m_relay) {
            EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        }
        m_relay.reset();
        // The relay is stopped before the base fixture removes the namespaces it runs in.
        NetnsTest::TearDown();
    }

    tcp::endpoint relay(uint16_t port = kTlsPort) const {
        return {boost::asio::ip::make_address(m_link.addrB), port};
    }

    // What one connect leaves behind, gathered only after the stream's loop has had its extra
    // turns.
    struct Outcome {
        boost::system::error_code error;
        // Holds "handler" and "report" marks in the order they happened, which is what the
        // ordering tests compare.
        std::vector<std::string> timeline;
        std::vector<Timeline::Report> reports;
        // The name the stream put in its handshake; it stays empty when no name was configured.
        std::string sentName;
    };

    // One TLS connect from the client namespace; `whilePending` runs right
    // after asyncConnect, `whenConnected` on success.
    Outcome connect(const tcp::endpoint& to, const std::function<void(TLSHandshake&)>& whilePending = {},
                    const std::function<void(boost::asio::io_context&, TLSHandshake&)>& whenConnected = {}) {
        Outcome outcome;
        // Runs inside the client namespace so that the socket is opened there; `outcome` is filled
        // by reference and returned once run returns.
        m_client->run([&] {
            // The handler's mark and the stream's reports end up in this Timeline, and the tests
            // check their relative order.
            Timeline timeline;
            boost::asio::io_context io;
            // Held by shared_ptr so the handler can close it; each connect has its own io_context,
            // so nothing carries over between cases.
            auto stream = std::make_shared<TLSHandshake>(io);
            stream->open(tcp::v4());
            bool called = false;
            stream->asyncConnect(to, [&](const boost::system::error_code& ec) {
                called = true;
                outcome.error = ec;
                timeline.mark("handler");
                // As owners do: a failed stream is closed at once.
                if (ec) stream->close();
            });
            // Runs before the loop has turned once, so a cancel or close here reaches the connect
            // while it is still in flight.
            if (whilePending) whilePending(*stream);
            // False means the handler did not run within runUntil's limit; the steps below still
            // run.
            EXPECT_TRUE(runUntil(io, [&] { return called; }));
            // Only a successful connect gets the callback, and the callback drives the same loop
            // for its own reads and writes.
            if (!outcome.error && whenConnected) whenConnected(io, *stream);
            stream->close();
            // Whatever the stream still reports comes within the loop's next turns.
            io.restart();
            io.run_for(std::chrono::milliseconds(50));
            outcome.timeline = timeline.entries();
            outcome.reports = timeline.reports();
            // Read after close; the tests expect it to still hold the name that was sent.
            outcome.sentName = stream->sentServerName();
        });
        return outcome;
    }

    // Set in SetUp from addNamespace and left null when the test was skipped.
    NetNamespace* m_client = nullptr;
    NetNamespace* m_relayNs = nullptr;
    VethPair m_link;
    std::unique_ptr<RelayProcess> m_relay;
    // Trusts the run's authority for the whole test; the failed-verification test creates a second
    // TrustAnchor for each case while this one is alive.
    TrustAnchor m_anchor{TestCertificates::perRun().caFile()};
};

TEST_F(RelayStreamTest, VerifiedStreamCarriesTheConnectivityEcho) {
    struct Case {
        const char* name;
        std::vector<std::string> names;  // configured; none: the address is checked
    };
    const Case cases[] = {{"server name the certificate carries", {kCertName}}, {"no name: IP SAN", {}}};
    // Bumped for each case so that no two requests are identical.
    uint32_t time = 1000;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        setServerNames(tc.names);
        const Bytes request = echoRequest(++time, m_link.addrB);
        Bytes reply;
        // The callback writes the request and keeps reading until the whole echo is in.
        const Outcome outcome = connect(relay(), {}, [&](boost::asio::io_context& io, TLSHandshake& stream) {
            bool written = false;
            stream.asyncWriteSome(boost::asio::buffer(request),
                                  [&](const boost::system::error_code& ec, size_t n) {
                                      EXPECT_FALSE(ec) << ec.message();
                                      EXPECT_EQ(n, request.size());
                                      written = true;
                                  });
            // The reply is the request without its six-byte header; a 36-byte request expects 30
            // bytes back.
            const size_t expected = request.size() - 6;
            Bytes chunk(256);
            bool failed = false;
            // Re-arms itself until the reply is complete; it captures locals by reference, which
            // is fine because runUntil returns before they go out of scope.
            std::function<void()> read = [&] {
                stream.asyncReceive(boost::asio::buffer(chunk),
                                    [&](const boost::system::error_code& ec, size_t n) {
                                        if (ec) {
                                            failed = true;
                                            return;
                                        }
                                        reply.insert(reply.end(), chunk.begin(), chunk.begin() + n);
                                        // The echo may arrive in several pieces, so a new read
                                        // starts only while the reply is still short.
                                        if (reply.size() < expected) read();
                                    });
            };
            read();
            // Stops on a read error, or once the write has completed and the reply is complete.
            EXPECT_TRUE(runUntil(io, [&] { return failed || (written && reply.size() >= expected); }));
            EXPECT_FALSE(failed);
        });
        ASSERT_FALSE(outcome.error) << outcome.error.message();
        // When names are configured the first one is sent; with none, the stream sends no name.
        EXPECT_EQ(outcome.sentName, tc.names.empty() ? "" : tc.names[0]);
        // The payload comes back exactly as sent, still scrambled.
        EXPECT_EQ(reply, Bytes(request.begin() + 6, request.end()));
        // A verified connection raises no report.
        EXPECT_TRUE(outcome.reports.empty());
        // Confirms from the relay's own log that it handled the echo.
        EXPECT_TRUE(m_relay->log().waitFor("echo"));
    }
}

TEST_F(RelayStreamTest, FailedVerificationReportsAfterTheHandlerAndRotatesNames) {
    struct Case {
        const char* name;
        std::string trustAnchor;
        std::vector<std::string> names;
        // The names left after the failure: the name that failed is dropped, unless it was the
        // only one left.
        std::set<std::string> namesAfter;
        // Whether a report is expected; with another authority and no name configured, none comes.
        bool reported;
    };
    const std::string runCa = TestCertificates::perRun().caFile();
    // The system bundle does not hold the run's authority.
    const std::string otherCa = hxproxy::ClientConfigure::kDefaultTlsCaFile;
    const Case cases[] = {
        {"name the certificate lacks, two names",
         runCa,
         {"a.other.test", "b.other.test"},
         {"b.other.test"},
         true},
        {"name the certificate lacks, the last one is kept",
         runCa,
         {"other.hx.test"},
         {"other.hx.test"},
         true},
        {"certificate from another authority", otherCa, {kCertName, "z.hx.test"}, {"z.hx.test"}, true},
        {"another authority, no name configured", otherCa, {}, {}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Lives for this case only and sets the trust used by this connect.
        TrustAnchor anchor(tc.trustAnchor);
        setServerNames(tc.names);
        const Outcome outcome = connect(relay());
        ASSERT_TRUE(outcome.error);
        // A verification failure must not look like a cancelled connect.
        EXPECT_NE(outcome.error, boost::asio::error::operation_aborted);
        // For example, {"a.other.test", "b.other.test"} becomes {"b.other.test"}, while
        // {"other.hx.test"} stays as it is.
        EXPECT_EQ(serverNames(), tc.namesAfter);
        if (!tc.reported) {
            EXPECT_EQ(outcome.timeline, (std::vector<std::string>{"handler"}));
            continue;
        }
        // A failed verification is reported after the handler has run, unlike a failed connect.
        EXPECT_EQ(outcome.timeline, (std::vector<std::string>{"handler", "report"}));
        ASSERT_EQ(outcome.reports.size(), 1u);
        EXPECT_EQ(outcome.reports[0].name, "REPORT_USE_TLS_FAILED");
        const auto report = nlohmann::json::parse(outcome.reports[0].text);
        EXPECT_EQ(report["eventName"], "REPORT_USE_TLS_FAILED");
        EXPECT_EQ(report["KRErrorCode"], 302017);
        // The report names the server name that was tried, which is the first configured one.
        EXPECT_EQ(report["SNI"], tc.names[0]);
        EXPECT_EQ(report["errorCode"], outcome.error.value());
        // The whole text has to match reportText built from the error's value and message, code
        // 302017 and the name.
        EXPECT_EQ(outcome.reports[0].text,
                  reportText(outcome.error.value(), outcome.error.message(), 302017, tc.names[0]));
    }
}

TEST_F(RelayStreamTest, ConnectFailureIsReportedBeforeTheHandler) {
    setServerNames({kCertName});
    // Nothing listens on this port, so the TCP connect is refused before any TLS starts.
    const Outcome outcome = connect(relay(kTlsPort + 1));
    EXPECT_EQ(outcome.error, boost::asio::error::connection_refused);
    // In this case the report comes first and the handler after it.
    EXPECT_EQ(outcome.timeline, (std::vector<std::string>{"report", "handler"}));
    ASSERT_EQ(outcome.reports.size(), 1u);
    EXPECT_EQ(outcome.reports[0].text,
              reportText(outcome.error.value(), outcome.error.message(), 302016, ""));
    EXPECT_EQ(serverNames(), (std::set<std::string>{kCertName}));
}

TEST_F(RelayStreamTest, CancellingOrClosingAPendingConnectReportsNothing) {
    setServerNames({kCertName, "z.hx.test"});
    // A host on the link that does not exist: the connect waits for its address.
    std::string absent = m_link.addrB.substr(0, m_link.addrB.rfind('.')) + ".99";
    const tcp::endpoint nowhere(boost::asio::ip::make_address(absent), kTlsPort);
    // Each way of aborting gets its own connect, stream and loop.
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "close" : "cancel");
        const Outcome outcome = connect(nowhere, [&](TLSHandshake& stream) {
            if (closing) {
                stream.close();
            } else {
                stream.cancel();
            }
        });
        // Both end with operation_aborted and no report, and no name is rotated away.
        EXPECT_EQ(outcome.error, boost::asio::error::operation_aborted);
        EXPECT_EQ(outcome.timeline, (std::vector<std::string>{"handler"}));
        EXPECT_EQ(serverNames(), (std::set<std::string>{kCertName, "z.hx.test"}));
    }
}

}  // namespace
}  // namespace hxtest
