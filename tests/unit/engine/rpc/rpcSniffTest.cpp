// RPC TCP flows of a game with proxy-mode DNS on, over real loopback sockets
// with a recording intermediary: the first payload sniffed across reads (HTTP
// Host, TLS server name), the host typed by the game's DNS rules, resolved
// once through the tunnel (the test answers the query output) and the flow
// sent to the answer; time-outs in manual time.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/common/tickTock.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/custom/game_function_switch_vo.h"
#include "engine/log/nuvixLog.h"
#include "engine/management/sessionInfoManager.h"
#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcManager.h"
#include "engine/rpc/rpcTcp.h"
#include "tests/support/acceptedDescriptors.h"
#include "tests/support/dnsMessage.h"
#include "tests/support/ioPump.h"
#include "tests/support/startDocument.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Starting tick count of the manual clock, set in SetUp, so the time-out tests advance from a
// known point.
constexpr uint64_t kStart = 5000;
// The game the start document, the settings and every header name; a header that names this game
// is the one sniffing follows.
constexpr uint32_t kGameId = 7;
// start() lists this among the local DNS servers, and the first test expects the tunnel's query to
// go to this address on port 53.
constexpr char kResolver[] = "198.51.100.53";
constexpr char kOriginal[] = "192.0.2.1";  // A: what the header names
constexpr char kAnswer[] = "203.0.113.9";  // B: what the tunnel answers for a.test

// Copies the bytes of a built DNS message into a string, the form FakeOutput::deliver takes.
std::string text(const DnsBytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Reads the first two bytes as a big-endian 16-bit id, e.g. bytes 0x12 0x34 give 0x1234; answers
// echo it so the manager matches them to the query, and one test adds 1 to make a foreign reply.
// Callers first check that the query is not empty.
uint16_t idOf(const std::string& message) {
    return static_cast<uint16_t>(static_cast<uint8_t>(message[0]) << 8 | static_cast<uint8_t>(message[1]));
}

// The first flight of an OpenSSL client with SNI.
std::string clientHello(const std::string& host) {
    // Drives a client handshake into memory BIOs with no peer behind them: the handshake cannot
    // finish, but the ClientHello carrying the SNI host is already in the output BIO. SSL_set_bio
    // hands both BIOs to ssl, so SSL_free releases them.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_tlsext_host_name(ssl, host.c_str());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    // Its result is ignored; the handshake stops waiting for a server reply, and only the bytes it
    // wrote are wanted.
    SSL_do_handshake(ssl);
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    // Copied into a string before SSL_free, because data points into the output BIO's own memory.
    std::string hello(data, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// Builds the RPC header a client writes before its payload: action 0, the destination address and
// port, kGameId and isGame set, serialized into exactly kSize bytes. make_address_v4 throws on
// text that is not an IPv4 address.
std::string header(const std::string& address, uint16_t port) {
    hxproxy::RpcHeader h;
    h.action = 0;
    h.port = port;
    h.address = asio::ip::make_address_v4(address).to_uint();
    h.gameId = kGameId;
    h.isGame = 1;
    // The string is sized to kSize first, since write fills a raw buffer of that length.
    std::string bytes(hxproxy::RpcHeader::kSize, '\0');
    h.write(reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

// A complete HTTP/1.1 GET whose Host line carries the text as given, port included; its size is
// what flow() waits for.
std::string get(const std::string& host) {
    return "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: t\r\nAccept: */*\r\n\r\n";
}

// Takes everything and reports each write done from the loop, as a socket
// output would.
class WritingOutput : public FakeOutput {
public:
    WritingOutput(const hxproxy::EndPointAdapter& remote, int handle, boost::shared_ptr<asio::io_context> io)
        : FakeOutput(remote, handle), m_io(std::move(io)) {}
    // Appends every byte to received and claims the whole buffer, then posts notifyOutputSent to
    // the loop so completion arrives later, as from a socket. The posted handler holds only a weak
    // pointer, so a session already gone is skipped and not kept alive.
    size_t send(const hxproxy::BufferPtr& buffer, const std::shared_ptr<hxproxy::EndPointAdapter>&) override {
        received.append(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
        std::weak_ptr<hxproxy::Session> weak = m_session;
        const size_t taken = buffer->size();
        asio::post(*m_io, [weak, taken] {
            if (auto session = weak.lock()) session->notifyOutputSent(taken, {});
        });
        return taken;
    }
    // As a direct output does when its connection comes up or ends.
    void reportLocalPort(uint16_t port, bool released) {
        if (m_localPortCallback) m_localPortCallback(port, released, {});
    }
    // Every byte sent through this output, in order; tests compare it with what the client wrote
    // minus the RPC header.
    std::string received;

private:
    boost::shared_ptr<asio::io_context> m_io;
};

// Flows to port 53 over UDP get a recording output the test answers; TCP
// flows a writing one.
class Hub : public hxproxy::IntermediaryBase {
public:
    explicit Hub(boost::shared_ptr<asio::io_context> io) : m_io(std::move(io)) {}
    void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
    // UDP to port 53 is recorded in queries and gets a FakeOutput the test reads and answers. Any
    // other flow is recorded in flows before refuseTcp is checked, so flows also lists refused
    // ones, and a null output is returned for them. Handles count up from 2000.
    std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter endpoint,
                                                                hxproxy::EndPointAdapter, uint32_t) override {
        if (endpoint.getProtocol() == hxproxy::EndPointAdapter::kProtocolUdp && endpoint.getPort() == 53) {
            queries.push_back(std::make_shared<hxproxy::EndPointAdapter>(endpoint));
            auto output = std::make_shared<FakeOutput>(endpoint, nextHandle++);
            dnsOutputs.push_back(output);
            return output;
        }
        flows.push_back(std::make_shared<hxproxy::EndPointAdapter>(endpoint));
        if (refuseTcp) return nullptr;
        auto output = std::make_shared<WritingOutput>(endpoint, nextHandle++, m_io);
        outputs.push_back(output);
        return output;
    }
    // Endpoints in request order; dnsOutputs[i] belongs to queries[i], and outputs[i] matches
    // flows[i] only while nothing is refused.
    std::vector<std::shared_ptr<hxproxy::EndPointAdapter>> queries, flows;
    std::vector<std::shared_ptr<FakeOutput>> dnsOutputs;
    std::vector<std::shared_ptr<WritingOutput>> outputs;
    bool refuseTcp = false;
    int nextHandle = 2000;

private:
    boost::shared_ptr<asio::io_context> m_io;
};

class RpcSniffTest : public ::testing::Test {
protected:
    // Restarts the log with a callback that captures each line for logged(), at DEBUG so the debug
    // messages the tests look for are kept. It also empties the game registry and session info
    // left by earlier tests, points the RPC settings at loopback and puts the clock in manual mode
    // at kStart.
    void SetUp() override {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_linesMutex);
            m_lines.push_back(line);
        });
        log->setLevel(hxproxy::NuvixLog::parseLevel("DEBUG"));
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::SessionInfoManager::instance()->reset();
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = kGameId;
        settings->m_rpcAddress = "127.0.0.1";
        settings->m_rpcPort = 0;
        // In manual mode timers fire only when advance() moves the clock, so time-outs depend on
        // ticks, not on wall time.
        hxproxy::AsioClock::setManual(true);
        hxproxy::tickTockCounts = kStart;
        io = boost::make_shared<asio::io_context>();
        hub = std::make_shared<Hub>(io);
    }
    void TearDown() override {
        // Taken before the reset so the manager's release can be checked once the loop has run the
        // cancelled handlers.
        const std::weak_ptr<hxproxy::RpcManager> stopped = manager;
        if (manager) manager->deInitial();
        manager.reset();
        clients.clear();
        // Cancelled waits hold the manager until their handlers run.
        EXPECT_TRUE(hxtest::runIoUntilGone(*io, stopped)) << "the manager outlived its teardown";
        hxproxy::AsioClock::setManual(false);
        // Settings live in a singleton, so every field a test may set is put back here, or it
        // would carry into later tests.
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_rpcAddress.clear();
        settings->m_rpcPort = 0;
        settings->m_gameId = 0;
        settings->m_localDnsServers.clear();
        settings->m_rpcDnsTimeoutMs = hxproxy::ClientConfigure::kDefaultRpcDnsTimeoutMs;
        settings->m_httpFilterServicePort = 0;
        settings->m_httpInterceptDomains.clear();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::SessionInfoManager::instance()->reset();
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->shutdown();
        log->setLevel(hxproxy::NuvixLog::parseLevel("INFO"));
    }

    // DNS rules: a.test through the tunnel, everything else (b.test) local;
    // routes: tunnel.
    void start(bool proxyModeDns = true) {
        // Mode 13 and the game config switch feed the parsed document; the switch is what turns
        // sniffing on or off in these tests.
        StartDocument document;
        document.gameId = kGameId;
        document.mode = 13;
        document.gameConfig =
            proxyModeDns ? R"({"enableProxyModeDNS": true})" : R"({"enableProxyModeDNS": false})";
        std::string textOfDocument = document.text();
        const std::string from = R"("domains": ["example.com"])";
        // find returns npos if the document lacks this exact text, and replace then throws, so the
        // StartDocument text must contain it.
        textOfDocument.replace(textOfDocument.find(from), from.size(), R"("domains": ["a.test"])");
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(textOfDocument));
        // The first IPv4 entry is the resolver of the tunnel's queries.
        hxproxy::ClientConfigure::instance()->m_localDnsServers = {"", "resolver.test", kResolver,
                                                                   "192.168.1.1"};
        // setIntermediary comes before initial so every flow the manager opens reaches the hub. A
        // failing ASSERT here returns only from start(), not from the test.
        manager = std::make_shared<hxproxy::RpcManager>(io, kGameId);
        manager->setIntermediary(hub);
        manager->initial(kGameId);
        ASSERT_TRUE(manager->isInitialized());
    }
    // Substring search over the captured log lines, under the same mutex the log callback takes.
    bool logged(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (const auto& line : m_lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    void runFor(std::chrono::milliseconds span) { hxtest::runIoSettled(*io, span); }
    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        return hxtest::runIoUntil(*io, done, limit);
    }
    // Moves the manual clock by ticks, then runs the loop for 20 ms so timers that have now
    // expired run their handlers.
    void advance(int64_t ticks) {
        hxproxy::AsioClock::advance(hxproxy::TimeType(ticks));
        runFor(20ms);
    }
    // Connects a blocking socket to the port the manager listens on, then makes it non-blocking so
    // reads and writes never stall the thread that also runs the manager's loop. Sockets are held
    // by unique_ptr in clients, so the returned reference stays valid as the vector grows, until
    // TearDown.
    tcp::socket& connect() {
        auto socket = std::make_unique<tcp::socket>(testIo);
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), manager->tcpPort()));
        socket->non_blocking(true);
        clients.push_back(std::move(socket));
        return *clients.back();
    }
    // Counts partial writes until all bytes are out, pumping the manager's loop between tries so
    // it reads and the socket buffer drains; a long write would otherwise spin on would_block.
    // FAIL() returns only from this helper.
    void write(tcp::socket& socket, const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            boost::system::error_code error;
            done += socket.write_some(asio::buffer(bytes.data() + done, bytes.size() - done), error);
            if (error && error != asio::error::would_block) FAIL() << error.message();
            runFor(1ms);
        }
        runFor(20ms);
    }
    // Polls reads and returns true on any error other than would_block, such as end of file or a
    // reset; bytes read are dropped. Returns false if nothing happens within 20 seconds.
    bool closedByPeer(tcp::socket& socket) {
        return runUntil([&] {
            char data[256];
            boost::system::error_code error;
            socket.read_some(asio::buffer(data), error);
            return error && error != asio::error::would_block;
        });
    }
    // The output of the `index`th TCP flow, once it took `size` bytes.
    std::shared_ptr<WritingOutput> flow(size_t index, size_t size) {
        EXPECT_TRUE(runUntil([&] {
            return hub->outputs.size() > index && hub->outputs[index]->received.size() >= size;
        })) << "flows: "
            << hub->outputs.size();
        // Null if it never appeared; the EXPECT above has already recorded the failure, and
        // callers ASSERT on the result.
        return hub->outputs.size() > index ? hub->outputs[index] : nullptr;
    }
    // Waits for the index-th DNS output to send a message and returns the first one; empty on
    // time-out.
    std::string queryBytes(size_t index) {
        EXPECT_TRUE(runUntil(
            [&] { return hub->dnsOutputs.size() > index && !hub->dnsOutputs[index]->sent.empty(); }));
        return hub->dnsOutputs.size() > index ? hub->dnsOutputs[index]->sent.front().bytes : std::string();
    }
    void answer(size_t index, const std::string& name, const std::string& address) {
        const std::string query = queryBytes(index);
        ASSERT_FALSE(query.empty());
        // The response echoes the query's id so the manager accepts it as the reply to that query.
        hub->dnsOutputs[index]->deliver(text(dnsResponse(name, {{1, address}}, -1, idOf(query))));
        runFor(20ms);
    }

    // Client sockets use their own context, which is never run; they are used only synchronously,
    // so the manager's io is the only loop that runs.
    asio::io_context testIo;
    boost::shared_ptr<asio::io_context> io;
    std::shared_ptr<Hub> hub;
    std::shared_ptr<hxproxy::RpcManager> manager;
    std::vector<std::unique_ptr<tcp::socket>> clients;
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
};

// a.test is a tunnel domain: the query goes through the tunnel to the resolver as svchost.exe with
// process id 0, no flow opens before the answer, and the flow then goes to the answer with its
// payload unchanged. The answer is cached, the query's UDP session ends, and a duplicate reply and
// a second connection make no new query.
TEST_F(RpcSniffTest, ATunnelHostIsResolvedOnceAndBothConnectionsGoToTheAnswer) {
    start();
    // The Host carries a port; the name a.test is still what gets resolved, and the flow keeps the
    // header's port 80.
    const std::string request = get("a.test:80");
    write(connect(), header(kOriginal, 80) + request);

    ASSERT_EQ(queryBytes(0).empty(), false);
    const auto& query = *hub->queries.at(0);
    EXPECT_EQ(query.toString(), std::string(kResolver) + ":53");
    EXPECT_EQ(query.getEndPointType(), "tunnel");
    EXPECT_EQ(query.m_processName, "svchost.exe");
    EXPECT_EQ(query.m_processId, 0u);
    EXPECT_TRUE(hub->outputs.empty()) << "no flow before the answer";

    answer(0, "a.test", kAnswer);
    auto first = flow(0, request.size());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getRemoteEndpoint().toString(), std::string(kAnswer) + ":80");
    EXPECT_EQ(first->received, request);
    EXPECT_EQ(manager->cachedHostIp("a.test"), asio::ip::make_address_v4(kAnswer).to_uint());
    EXPECT_TRUE(runUntil([&] { return manager->udpSessions().empty(); })) << "the query's session goes";

    // A second answer to the same query makes no second session.
    hub->dnsOutputs[0]->deliver(text(dnsResponse("a.test", {{1, "203.0.113.77"}}, -1, idOf(queryBytes(0)))));
    runFor(20ms);
    EXPECT_EQ(hub->outputs.size(), 1u);

    // The next connection takes the remembered answer: no query.
    write(connect(), header(kOriginal, 80) + request);
    auto second = flow(1, request.size());
    ASSERT_TRUE(second);
    EXPECT_EQ(second->getRemoteEndpoint().toString(), std::string(kAnswer) + ":80");
    EXPECT_EQ(hub->queries.size(), 1u);
}

// b.test is outside the tunnel domains, so the header's destination stands and no query is made;
// the log text is checked word for word.
TEST_F(RpcSniffTest, ALocalHostKeepsItsDestinationWithoutAQuery) {
    start();
    const std::string request = get("b.test");
    write(connect(), header(kOriginal, 80) + request);
    auto output = flow(0, request.size());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->getRemoteEndpoint().toString(), std::string(kOriginal) + ":80");
    EXPECT_EQ(output->received, request);
    EXPECT_TRUE(hub->queries.empty());
    EXPECT_TRUE(logged("the domain:b.test don't need reanalyze."));
}

TEST_F(RpcSniffTest, ATlsServerNameIsResolvedThroughTheTunnel) {
    start();
    // Over 100 bytes, so a split at 40 leaves the first piece an incomplete hello and the second
    // piece not empty.
    const std::string hello = clientHello("a.test");
    ASSERT_GT(hello.size(), 100u);
    tcp::socket& client = connect();
    // The ClientHello in two pieces: the partial parse is kept.
    write(client, header(kOriginal, 443) + hello.substr(0, 40));
    EXPECT_TRUE(hub->queries.empty());
    write(client, hello.substr(40));
    answer(0, "a.test", kAnswer);
    auto output = flow(0, hello.size());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->getRemoteEndpoint().toString(), std::string(kAnswer) + ":443");
    EXPECT_EQ(output->received, hello);
}

TEST_F(RpcSniffTest, RequestsReachTheOutputWholeHoweverTheyAreWritten) {
    const std::string post = "POST /form HTTP/1.1\r\nHost: b.test\r\nContent-Length: 11\r\n\r\n";
    // Each case uses its own connection, so case i's output is outputs[i]. The expected bytes are
    // all writes joined minus the first kSize bytes, because every case begins with the header.
    // The POST's Content-Length of 11 matches "hello world".
    const struct {
        const char* name;
        std::vector<std::string> writes;
    } cases[] = {
        {"head split over two writes",
         {header(kOriginal, 80) + "GET / HTTP/1.1\r\nHo", "st: b.test\r\n\r\n"}},
        {"header and request in one write", {header(kOriginal, 80) + get("b.test")}},
        {"header alone, then the request", {header(kOriginal, 80), get("b.test")}},
        {"a POST whose body follows the head", {header(kOriginal, 80) + post, "hello world"}},
    };
    start();
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        tcp::socket& client = connect();
        for (const std::string& bytes : c.writes) write(client, bytes);
        for (const std::string& bytes : c.writes) expected += bytes;
        expected.erase(0, hxproxy::RpcHeader::kSize);
        auto output = flow(index++, expected.size());
        ASSERT_TRUE(output);
        EXPECT_EQ(output->received, expected);
        EXPECT_EQ(output->getRemoteEndpoint().toString(), std::string(kOriginal) + ":80");
    }
    EXPECT_TRUE(hub->queries.empty());
}

// With only a header and no payload, nothing opens after 1000 ticks; 30 ticks more bring a flow to
// the original destination, with no query. Bytes written after that pass through unchanged.
TEST_F(RpcSniffTest, ASilentClientGetsItsSessionJustUnderASecondLater) {
    start();
    tcp::socket& client = connect();
    write(client, header(kOriginal, 80));
    advance(1000);
    EXPECT_TRUE(hub->flows.empty());
    advance(30);
    ASSERT_TRUE(runUntil([&] { return !hub->flows.empty(); }));
    EXPECT_EQ(hub->flows[0]->toString(), std::string(kOriginal) + ":80");
    EXPECT_TRUE(hub->queries.empty());
    // Bytes sent afterwards go through.
    write(client, "late bytes");
    auto output = flow(0, 10);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->received, "late bytes");
}

TEST_F(RpcSniffTest, BytesSentWhileTheHostResolvesWaitAndFollowInOrder) {
    start();
    tcp::socket& client = connect();
    // Content-Length 20 matches the two 10-byte writes that follow while the query is pending;
    // they are held and sent after the request, in order.
    const std::string request = "POST / HTTP/1.1\r\nHost: a.test\r\nContent-Length: 20\r\n\r\n";
    write(client, header(kOriginal, 80) + request);
    ASSERT_FALSE(queryBytes(0).empty());
    write(client, "0123456789");
    write(client, "abcdefghij");
    answer(0, "a.test", kAnswer);
    auto output = flow(0, request.size() + 20);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->received, request + "0123456789abcdefghij");
}

// A peer that gives up while its host is resolved: its connection is let go
// at once, and nothing is opened for it when the answer comes.
TEST_F(RpcSniffTest, AConnectionEndedWhileItsHostResolvesOpensNothing) {
    // Each pass uses a new subdomain of a.test, so each makes its own query; lookups tracks its
    // index in dnsOutputs. The manager must close its accepted socket, seen through
    // acceptedDescriptors, and the later answer must not reach onDataMessage, which flows would
    // show even for a refused flow.
    start();
    size_t lookups = 0;
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "FIN");
        const std::string host = reset ? "reset.a.test" : "fin.a.test";
        tcp::socket& client = connect();
        // The request apart from the header, as a peer relays it.
        write(client, header(kOriginal, 80));
        write(client, get(host));
        ASSERT_FALSE(queryBytes(lookups).empty());
        // Linger on with a zero timeout makes close() reset the connection instead of sending FIN.
        if (reset) client.set_option(asio::socket_base::linger(true, 0));
        client.close();
        EXPECT_TRUE(runUntil([&] { return acceptedDescriptors("127.0.0.1", manager->tcpPort()) == 0; }, 10s));
        answer(lookups++, host, kAnswer);
        EXPECT_TRUE(hub->flows.empty());
    }
}

// Advancing 5100 ticks opens nothing; 40 more end the wait, and the flow leaves for the original
// destination. Nothing is cached, the query's session ends, and a later answer opens no second
// output.
TEST_F(RpcSniffTest, WithTheResolverSilentTheFlowGoesToItsDestinationAfterTheTimeOut) {
    start();
    write(connect(), header(kOriginal, 80) + get("a.test"));
    ASSERT_FALSE(queryBytes(0).empty());
    advance(5 * 1024 - 20);
    EXPECT_TRUE(hub->outputs.empty());
    advance(40);
    auto output = flow(0, get("a.test").size());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->getRemoteEndpoint().toString(), std::string(kOriginal) + ":80");
    EXPECT_EQ(manager->cachedHostIp("a.test"), 0u) << "nothing learnt";
    EXPECT_TRUE(runUntil([&] { return manager->udpSessions().empty(); }));
    // A late answer changes nothing.
    hub->dnsOutputs[0]->deliver(text(dnsResponse("a.test", {{1, kAnswer}}, -1, idOf(queryBytes(0)))));
    runFor(20ms);
    EXPECT_EQ(hub->outputs.size(), 1u);
}

// A reply with the next id belongs to no pending query and is dropped; bytes that are not DNS end
// the wait at once, and the flow goes to the header's destination.
TEST_F(RpcSniffTest, ANonDnsOrForeignReplyDoesNotRedirectTheFlow) {
    start();
    write(connect(), header(kOriginal, 80) + get("a.test"));
    const std::string query = queryBytes(0);
    ASSERT_FALSE(query.empty());
    // Another query's answer is ignored; bytes that are no DNS dispatch the
    // flow to where it was going.
    hub->dnsOutputs[0]->deliver(
        text(dnsResponse("a.test", {{1, kAnswer}}, -1, static_cast<uint16_t>(idOf(query) + 1))));
    runFor(20ms);
    EXPECT_TRUE(hub->outputs.empty());
    hub->dnsOutputs[0]->deliver("no dns");
    // Waiting for a single byte only confirms that the flow opened.
    auto output = flow(0, 1);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->getRemoteEndpoint().toString(), std::string(kOriginal) + ":80");
    EXPECT_TRUE(logged("The response is not dns."));
}

TEST_F(RpcSniffTest, HostsThatNameNoDomainSkipResolution) {
    const struct {
        const char* name;
        std::string payload;
        std::string destination;
    } cases[] = {
        {"an IPv4 host rewrites the destination", get("198.51.100.20:8080"), "198.51.100.20:80"},
        {"an IPv6 host counts as no host", get("[2001:db8::1]:80"), std::string(kOriginal) + ":80"},
        {"no Host header", "GET / HTTP/1.0\r\n\r\n", std::string(kOriginal) + ":80"},
        {"neither HTTP nor TLS", "\x01\x02\x03 binary protocol bytes", std::string(kOriginal) + ":80"},
    };
    start();
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(connect(), header(kOriginal, 80) + c.payload);
        auto output = flow(index++, c.payload.size());
        ASSERT_TRUE(output);
        EXPECT_EQ(output->getRemoteEndpoint().toString(), c.destination);
        EXPECT_EQ(output->received, c.payload);
    }
    EXPECT_TRUE(hub->queries.empty());
}

// A head with no blank line that runs 1000 bytes past kMaxFirstPayload: sniffing stops at the cap,
// and every byte still reaches the original destination with no query.
TEST_F(RpcSniffTest, AnEndlessRequestHeadIsCutAtTheCapAndSentOn) {
    start();
    tcp::socket& client = connect();
    std::string head = "GET / HTTP/1.1\r\nX-Long: ";
    head.append(hxproxy::RpcTcp::kMaxFirstPayload + 1000, 'a');
    write(client, header(kOriginal, 80) + head);
    auto output = flow(0, head.size());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->received, head);
    EXPECT_EQ(output->getRemoteEndpoint().toString(), std::string(kOriginal) + ":80");
    EXPECT_TRUE(hub->queries.empty());
}

TEST_F(RpcSniffTest, AFlowWithoutASessionIsClosed) {
    start();
    // With every TCP output refused, the manager closes the client, both after a tunnel answer and
    // for a local host that needs no query.
    hub->refuseTcp = true;
    tcp::socket& client = connect();
    write(client, header(kOriginal, 80) + get("a.test"));
    answer(0, "a.test", kAnswer);
    EXPECT_TRUE(closedByPeer(client));
    tcp::socket& local = connect();
    write(local, header(kOriginal, 80) + get("b.test"));
    EXPECT_TRUE(closedByPeer(local));
}

// With the switch off, the header alone opens the flow at once, without waiting for a payload or
// the clock; the Host is never read.
TEST_F(RpcSniffTest, WithTheSwitchOffNothingIsSniffed) {
    start(false);
    const std::string request = get("a.test");
    tcp::socket& client = connect();
    write(client, header(kOriginal, 80));
    ASSERT_TRUE(runUntil([&] { return !hub->flows.empty(); }));
    write(client, request);
    auto output = flow(0, request.size());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->getRemoteEndpoint().toString(), std::string(kOriginal) + ":80");
    EXPECT_TRUE(hub->queries.empty());
}

TEST_F(RpcSniffTest, AnHttpFilterHostIsDivertedAndItsLocalPortNamesTheOriginalDestination) {
    auto* settings = hxproxy::ClientConfigure::instance();
    // A Host in the intercept list goes to the local filter port as a local endpoint, with no
    // query. Reporting local port 40001 makes the manager map it to the original destination, and
    // releasing it drops the mapping.
    settings->m_httpFilterServicePort = 18080;
    settings->m_httpInterceptDomains = {"filter.test"};
    start();
    const std::string request = get("filter.test");
    write(connect(), header(kOriginal, 80) + request);
    auto output = flow(0, request.size());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->getRemoteEndpoint().toString(), "127.0.0.1:18080");
    EXPECT_EQ(hub->flows.at(0)->getEndPointType(), "local");
    EXPECT_TRUE(hub->queries.empty());
    output->reportLocalPort(40001, false);
    auto original = manager->getRemoteEndPoint(40001);
    ASSERT_TRUE(original);
    EXPECT_EQ(original->toString(), std::string(kOriginal) + ":80");
    output->reportLocalPort(40001, true);
    EXPECT_FALSE(manager->getRemoteEndPoint(40001));
}

TEST_F(RpcSniffTest, SniffingFollowsTheGameTheHeaderNames) {
    // The registry's first game has the switch off; the header's game has
    // it on, so its first bytes wait for the sniffed session.
    StartDocument other;
    other.gameId = 3;
    other.mode = 13;
    other.gameConfig = R"({"enableProxyModeDNS": false})";
    ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(other.text()));
    start();
    auto first = hxproxy::ConfigManagerAgg::instance()->getGameFunctionSwitchVO(0);
    ASSERT_TRUE(first);
    ASSERT_FALSE(first->getProxyModeDNSSwitch());
    const std::string request = get("b.test");
    write(connect(), header(kOriginal, 80) + request);
    auto output = flow(0, request.size());
    ASSERT_TRUE(output);
    EXPECT_EQ(output->received, request);
    EXPECT_TRUE(logged("create tcp session callback, the host may be b.test.applicationProtocol:http."));
}

TEST_F(RpcSniffTest, AListedDestinationWithoutAHostLeavesForTheExchangeAddress) {
    auto* settings = hxproxy::ClientConfigure::instance();
    // A header destination in the exchange list whose payload names no host leaves for the
    // exchange address with its port kept; others stay. TearDown does not reset these fields, so
    // the test clears them.
    settings->m_rpcExchangeList = {"192.0.2.66"};
    settings->m_rpcExchangeAddress = "198.51.100.77";
    start();
    // Neither HTTP nor TLS, so no host is found for either connection.
    const std::string payload = "\x05\x01 not http";
    write(connect(), header("192.0.2.66", 443) + payload);
    write(connect(), header(kOriginal, 443) + payload);
    auto exchanged = flow(0, payload.size());
    auto kept = flow(1, payload.size());
    ASSERT_TRUE(exchanged && kept);
    EXPECT_EQ(exchanged->getRemoteEndpoint().toString(), "198.51.100.77:443");
    EXPECT_EQ(kept->getRemoteEndpoint().toString(), std::string(kOriginal) + ":443");
    settings->m_rpcExchangeList.clear();
    settings->m_rpcExchangeAddress.clear();
}

TEST_F(RpcSniffTest, TheHostCacheKeepsTheNewestHosts) {
    start();
    // Hosts given as address texts fill the cache without any query.
    for (size_t i = 0; i <= hxproxy::RpcManager::kMaxHostIps; ++i) {
        auto input = std::make_shared<hxproxy::RpcTcp>();
        auto destination = std::make_shared<hxproxy::EndPointAdapter>(
            asio::ip::make_address_v4(kOriginal), 80, hxproxy::EndPointAdapter::kProtocolTcp, "tunnel", false,
            false);
        destination->setGameId(kGameId);
        const std::string host = asio::ip::address_v4(0x0A000000u + static_cast<uint32_t>(i)).to_string();
        manager->createTcpSessionCallback(host, "http", input, destination);
    }
    EXPECT_EQ(manager->hostIpCount(), hxproxy::RpcManager::kMaxHostIps);
    EXPECT_EQ(manager->cachedHostIp("10.0.0.0"), 0u);
    EXPECT_NE(manager->cachedHostIp("10.0.16.0"), 0u);
}

// Names are remembered with the address their answer gave: a runtime rule
// that replaces answers has them asked again, an address rule keeps them.
TEST_F(RpcSniffTest, AHostRulePushedLaterForgetsTheRememberedNames) {
    // Two address hosts are cached; an ip divert rule leaves the count at 2, and a host rule for
    // a.test empties the cache.
    start();
    for (const char* host : {"10.0.0.1", "10.0.0.2"}) {
        auto destination = std::make_shared<hxproxy::EndPointAdapter>(
            asio::ip::make_address_v4(kOriginal), 80, hxproxy::EndPointAdapter::kProtocolTcp, "tunnel", false,
            false);
        destination->setGameId(kGameId);
        manager->createTcpSessionCallback(host, "http", std::make_shared<hxproxy::RpcTcp>(), destination);
    }
    EXPECT_EQ(manager->hostIpCount(), 2u);
    manager->setDivertOption(
        R"({"operations":[{"type":"divert","value":{"option":"ip","ip":["198.51.100.0/24"]}}]})");
    EXPECT_EQ(manager->hostIpCount(), 2u);
    manager->setDivertOption(R"({"operations":[{"type":"divert","value":{"option":"host",)"
                             R"("hosts":[{"domain":"a.test","ip":"198.51.100.30"}]}}]})");
    EXPECT_EQ(manager->hostIpCount(), 0u);
    EXPECT_EQ(manager->cachedHostIp("10.0.0.1"), 0u);
}

TEST(RpcSettingsTest, TheResolutionTimeOutAndTheExchangeComeFromTheRpcSection) {
    auto* settings = hxproxy::ClientConfigure::instance();
    // The process id in the name keeps concurrent runs from sharing the file.
    const std::string path = "/tmp/hx_rpc_setting_" + std::to_string(getpid()) + ".toml";
    // The temporary stream is flushed and closed at the end of this statement, so load() reads the
    // complete file.
    std::ofstream(path)
        << "[rpc]\ndns_timeout_ms = 2500\nexchange_list = [\"192.0.2.66\", \"not an address\", "
           "\"192.0.2.67\"]\nexchange_address = \"198.51.100.77\"\n";
    settings->load(path.c_str());
    EXPECT_EQ(settings->m_rpcDnsTimeoutMs, 2500u);
    // The entry that is not an address is dropped from the list; the other two stay in order.
    EXPECT_EQ(settings->m_rpcExchangeList, (std::vector<std::string>{"192.0.2.66", "192.0.2.67"}));
    EXPECT_EQ(settings->m_rpcExchangeAddress, "198.51.100.77");
    // Out of range or not an address: what was there stays.
    std::ofstream(path) << "[rpc]\ndns_timeout_ms = 0\nexchange_address = \"exchange.test\"\n";
    settings->load(path.c_str());
    EXPECT_EQ(settings->m_rpcDnsTimeoutMs, 2500u);
    EXPECT_EQ(settings->m_rpcExchangeAddress, "198.51.100.77");
    std::remove(path.c_str());
    // This test has no fixture, so it resets the singleton's fields itself.
    settings->m_rpcDnsTimeoutMs = hxproxy::ClientConfigure::kDefaultRpcDnsTimeoutMs;
    settings->m_rpcExchangeList.clear();
    settings->m_rpcExchangeAddress.clear();
}

}  // namespace
}  // namespace hxtest
