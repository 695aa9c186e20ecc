// dig in a client namespace asks a small relay that stands for the packet
// path: it hands the query to the game's packet filter, forwards it to
// dnsmasq in a server namespace, hands the real answer to the filter and
// returns the answer as the filter left it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "engine/common/clientConfigure.h"
#include "engine/client/divertBuilder.h"
#include "engine/config/divert/divert_vo.h"
#include "engine/dns/dnsResIpToDomain.h"
#include "engine/divert/routeManager.h"
#include "engine/host/domainsHttpIntercept.h"
#include "engine/http/superProxyStart.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/netns.h"
#include "tests/unit/engine/divert/packetFilterFixtures.h"

namespace hxproxy {
namespace {

// Game id under which the document is parsed. Query tags, answer tags and learned routes below all
// belong to this game.
constexpr uint32_t kGame = 7;

// Queries for game.test are resolved by "jp"; its addresses go "us", TCP 443
// to them "hk"; every answer for it becomes 203.0.113.50.
const char* kDocument =
    R"({"divert":{"apiVersion":"2",)"
    R"("tuple":[{"outTag":"hk","protocol":6,"destPort":443,"destDomain":"game.test"}],)"
    R"("dns":{"servers":[{"outTag":"jp","domains":["game.test"]}],"defaultOutTag":"tunnel"},)"
    R"("routing":{"defaultOutTag":"tunnel","rules":[{"outTag":"us","domain":["game.test"]}]}},)"
    R"("dnsResponseReplace":[{"domain":"game.test","ip":"203.0.113.50"}]})";

// True only when the file exists and this process may execute it. The test skips rather than fails
// when dig or dnsmasq is absent.
bool installed(const char* path) {
    return access(path, X_OK) == 0;
}

// Sole owner of one socket descriptor, closed on destruction when it is non-negative. Copying is
// deleted so two owners never close the same number; a failed socket() leaves -1, which is never
// closed.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// IPv4 address for bind, connect or sendto. The port is converted to network byte order here, so
// callers pass host-order numbers such as 53.
sockaddr_in socketAddress(const std::string& address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// True only when poll reports the descriptor ready within the timeout; a timeout or a poll error
// gives false.
bool readable(int fd, int milliseconds) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, milliseconds) == 1;
}

// What the relay thread saw, written by relayOne and read only after join. answered stays false if
// any step fails, so the test checks it before the tags.
struct Relayed {
    std::string queryTag;
    std::string queryType;
    std::string queryDomain;
    std::string answerTag;
    // The endpoint passed to both filter calls, so what the answer teaches can be read from it
    // afterwards, e.g. its address becoming 203.0.113.50.
    std::shared_ptr<EndPointAdapter> endpoint;
    bool answered = false;
};

// One query through the filter to the server and its answer back.
void relayOne(PacketFilter& filter, int listener, int upstream, const std::string& server, Relayed& out) {
    // 30 s is longer than dig's +time=20, so the relay is still waiting when dig sends its query.
    if (!readable(listener, 30000)) return;
    uint8_t buffer[4096];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    // from keeps dig's ephemeral port so the answer can be sent back to it.
    ssize_t n = recvfrom(listener, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n <= 0) return;
    // Starts as the server's UDP (17) port 53; the filter fills in its type and domain from the
    // query.
    out.endpoint = hxtest::endpoint(server, 53, 17);
    out.queryTag = filter.filterDnsPacket(buffer, static_cast<uint32_t>(n), out.endpoint);
    out.queryType = out.endpoint->getEndPointType();
    out.queryDomain = out.endpoint->getDomain();
    // The query goes on as the filter left it. upstream is connected to dnsmasq, so send and recv
    // only exchange with that server.
    if (send(upstream, buffer, static_cast<size_t>(n), 0) != n || !readable(upstream, 10000)) return;
    n = recv(upstream, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    // The same endpoint goes in again. The filter can only rewrite the bytes in place, so the
    // reply keeps the server's length n.
    out.answerTag = filter.filterDnsPacket(buffer, static_cast<uint32_t>(n), out.endpoint);
    // Set only when the whole answer was written back to dig.
    out.answered = sendto(listener, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                          fromLength) == n;
}

// Host overrides are stubbed once per suite, and the domains-modify factory is reset when the
// suite ends.
class DnsInterceptionNetnsTest : public hxtest::NetnsTest {
protected:
    static void SetUpTestSuite() { hxtest::stubHostOverrides(); }
    static void TearDownTestSuite() { PacketFilter::setDomainsModifyFactory(nullptr); }

    // The learned address-to-domain map is a singleton, so it is cleared for each test. game.test
    // is made an HTTP-intercept domain here, which the hasAddress checks rely on.
    void SetUp() override {
        NetnsTest::SetUp();
        DnsResIpToDomain::instance()->clear();
        ClientConfigure::instance()->m_httpFilterRpcAddress = "127.0.0.1";
        ClientConfigure::instance()->m_httpInterceptDomains = {"game.test"};
        SuperProxyStart::instance()->m_running = true;
    }
    // Undoes SetUp's singleton changes before the base class removes the namespaces.
    void TearDown() override {
        SuperProxyStart::instance()->m_running = false;
        ClientConfigure::instance()->m_httpFilterRpcAddress.clear();
        ClientConfigure::instance()->m_httpInterceptDomains.clear();
        NetnsTest::TearDown();
    }
};

TEST_F(DnsInterceptionNetnsTest, DigSeesTheReplacementAndTheFilterLearnsIt) {
    if (!installed("/usr/bin/dig") || !installed("/usr/sbin/dnsmasq"))
        GTEST_SKIP() << "dig or dnsmasq missing";
    hxtest::NetNamespace& client = addNamespace();
    hxtest::NetNamespace& server = addNamespace();
    const hxtest::VethPair link = this->link(client, server);
    // dnsmasq runs in the foreground in the server namespace with no config, resolv or hosts file.
    // It answers game.test only with the two host records and listens only on the link's
    // server-side address.
    hxtest::Background dnsmasq(
        {"ip", "netns", "exec", server.name(), "dnsmasq", "-k", "-C", "/dev/null", "--no-resolv",
         "--no-hosts", "--bind-interfaces", "--listen-address=" + link.addrB,
         "--pid-file=", "--host-record=game.test,198.51.100.10", "--host-record=game.test,198.51.100.11"});
    // Up to 40 one-second dig attempts from the client namespace, until the first host record
    // comes back.
    bool up = false;
    for (int attempt = 0; attempt < 40 && !up; ++attempt) {
        up = hxtest::runCommand({"ip", "netns", "exec", client.name(), "dig", "@" + link.addrB, "+time=1",
                                 "+tries=1", "+short", "game.test", "A"})
                 .output.find("198.51.100.10") != std::string::npos;
    }
    ASSERT_TRUE(up) << "dnsmasq did not come up";

    DivertVO record;
    // Parsing must succeed for the builder below to get the tuple, dns, routing and replacement
    // sections.
    ASSERT_TRUE(record.parse(hxtest::json(kDocument), kGame, hxtest::accNode(hxtest::kPlainNodeMembers)));
    DivertComponents built = buildDivertComponents(record);
    std::shared_ptr<PacketFilter> filter = built.packetFilter;
    ASSERT_TRUE(filter);
    // The hasAddress checks at the end need the intercept object to exist.
    ASSERT_TRUE(filter->getDomainsHttpIntercept());

    // Both sockets live in the client namespace.
    std::unique_ptr<Fd> listener, upstream;
    uint16_t port = 0;
    {
        // Only this scope runs inside the client namespace. A socket stays in the namespace it was
        // created in, so the relay thread can use both sockets from outside.
        hxtest::NetNamespace::Enter inside(client);
        listener = std::make_unique<Fd>(socket(AF_INET, SOCK_DGRAM, 0));
        upstream = std::make_unique<Fd>(socket(AF_INET, SOCK_DGRAM, 0));
        // Port 0 lets the kernel pick a free port; getsockname then reads it back for dig's -p.
        sockaddr_in local = socketAddress("127.0.0.1", 0);
        ASSERT_EQ(bind(listener->get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        socklen_t length = sizeof local;
        getsockname(listener->get(), reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        sockaddr_in dns = socketAddress(link.addrB, 53);
        ASSERT_EQ(connect(upstream->get(), reinterpret_cast<sockaddr*>(&dns), sizeof dns), 0);
    }

    Relayed relayed;
    // The relay needs its own thread because runCommand blocks until dig exits, and dig waits for
    // the relayed answer.
    std::thread relay([&] { relayOne(*filter, listener->get(), upstream->get(), link.addrB, relayed); });
    // +noall +answer prints only answer records, so the searches below look only at addresses dig
    // received.
    const std::string dig = hxtest::runCommand({"ip", "netns", "exec", client.name(), "dig", "@127.0.0.1",
                                                "-p", std::to_string(port), "+time=20", "+tries=1", "+noall",
                                                "+answer", "game.test", "A"})
                                .output;
    relay.join();

    ASSERT_TRUE(relayed.answered) << dig;
    // The query tag comes from the dns servers rule (jp); the answer tag comes from the routing
    // rule for game.test (us).
    EXPECT_EQ(relayed.queryTag, "jp");
    EXPECT_EQ(relayed.queryType, "jp");
    EXPECT_EQ(relayed.queryDomain, "game.test");
    EXPECT_EQ(relayed.answerTag, "us");
    EXPECT_NE(dig.find("203.0.113.50"), std::string::npos) << dig;
    EXPECT_EQ(dig.find("198.51.100.1"), std::string::npos)
        << "the server's addresses never reach dig: " << dig;

    // Only the replacement address is learned; the server's own address maps to no domain.
    EXPECT_EQ(DnsResIpToDomain::instance()->getDomain("203.0.113.50"), "game.test");
    EXPECT_EQ(DnsResIpToDomain::instance()->getDomain("198.51.100.10"), "");
    EXPECT_EQ(filter->getRouteManager()->lookUpIpRoute("203.0.113.50"), "us");
    auto src = hxtest::endpoint("10.0.0.2", 50000, 6);
    // The tuple template for game.test on TCP 443 became a rule for the learned address, so that
    // flow takes hk instead of us.
    EXPECT_EQ(filter->lookUpRoute(src, hxtest::endpoint("203.0.113.50", 443, 6)), "hk");
    EXPECT_TRUE(filter->getDomainsHttpIntercept()->hasAddress("203.0.113.50"));
    EXPECT_FALSE(filter->getDomainsHttpIntercept()->hasAddress("198.51.100.10"));
    EXPECT_EQ(relayed.endpoint->getAddressString(), "203.0.113.50");
    EXPECT_EQ(relayed.endpoint->getEndPointType(), "us");
}

}  // namespace
}  // namespace hxproxy
