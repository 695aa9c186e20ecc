// Arbitrary bytes as operation documents: runtime operation messages, the
// divert text with its mobile-CDN merge and NAT-open ports, and the per-game
// documents of added and removed games. The engine client's loop does not
// run, so nothing it posts is ever executed; the synchronous paths are what
// is exercised. The same messages then reach the stack's runtime operations
// on a manager holding sessions of every protocol, whose own posted work
// runs on a loop of its own.
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/client/intermediary.h"
#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/lwip/lwipManager.h"
#include "engine/session/dataProcessDelegator.h"
#include "engine/session/session.h"
#include "tests/fuzz/offlineHostOverrides.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace {

class NullDelegator : public hxproxy::DataProcessDelegator {
public:
    void initial(uint32_t) override {}
    void deInitial() override {}
};

struct TestFlow {
    uint8_t protocol;
    uint16_t port;
    const char* tag;
    const char* domain;
};

// Flows of every protocol and several tags, ports and domains, so that each
// way of closing one finds something to act on.
constexpr TestFlow kFlows[] = {
    {17, 3074, "tunnel", "game.example.com"},
    {17, 27015, "local", ""},
    {6, 443, "tunnel", "www.sample.org"},
    {6, 3074, "cn2_download", ""},
    {1, 0, "tunnel", ""},
    {17, 53, "", "other.net"},
};

void driveStack(const std::string& text) {
    static auto io = boost::make_shared<boost::asio::io_context>();
    auto manager = std::make_shared<hxproxy::LwipManager>(io);
    uint32_t key = 1;
    for (const TestFlow& flow : kFlows) {
        auto input = std::make_shared<hxtest::FakeInput>(flow.tag);
        auto remote = hxtest::endpointOf("203.0.113." + std::to_string(key), flow.port, flow.protocol,
                                         *flow.tag ? flow.tag : "tunnel");
        remote.setDomain(flow.domain);
        auto output = std::make_shared<hxtest::FakeOutput>(remote, static_cast<int>(key));
        auto session = std::make_shared<hxproxy::Session>(io, input, output);
        input->setSession(session);
        output->setSession(session);
        manager->addSession(key++, session);
    }
    manager->addSession(key, nullptr);

    manager->handleOperations(text);
    manager->setDivertOption(text);
    manager->activateDeepCheck(7, text);
    (void)manager->getCn2DownloadRecvBytes();
    manager->switchBasicFlow(true);
    manager->changeNetwork();
    manager.reset();
    io->poll();
    io->restart();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static hxproxy::socks5Client client(nullptr);
    static bool wired = [] {
        hxfuzz::useOfflineHostOverrides();
        client.setRunComponents(std::make_shared<NullDelegator>(), std::make_shared<hxproxy::Intermediary>(),
                                nullptr);
        return true;
    }();
    (void)wired;
    std::string text(reinterpret_cast<const char*>(data), size);
    auto* settings = hxproxy::ClientConfigure::instance();

    client.setConfigProcessing(text);
    client.setConfig(text);

    settings->m_mobileCdn = text;
    std::string target = R"({"dnsResponseReplace":[{"domain":"a","ip":"1.1.1.1"}],"dnsCache":[]})";
    client.mergeMobileCdnConfig(target);
    settings->m_mobileCdn =
        R"({"dnsResponseReplace":[{"domain":"a","ip":"2.2.2.2"}],"dnsCache":[{"domainName":"b","localIp":"3.3.3.3"}]})";
    std::string divert = text;
    client.mergeMobileCdnConfig(divert);
    client.parseNatOpenPort(divert);

    client.addProcessGame(text);
    client.deleteProcessGame(text);
    settings->reset();

    driveStack(text);
    return 0;
}
