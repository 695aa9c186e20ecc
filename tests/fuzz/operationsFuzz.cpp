// Arbitrary bytes as operation documents: runtime operation messages, the
// divert text with its mobile-CDN merge and NAT-open ports, and the per-game
// documents of added and removed games. No event loop runs, so nothing posted
// is ever executed; the synchronous paths are what is exercised.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/client/intermediary.h"
#include "engine/client/socks5Client.h"
#include "engine/common/clientConfigure.h"
#include "engine/flow/dataProcessDelegator.h"
#include "tests/fuzz/offlineHostOverrides.h"

namespace {

class NullDelegator : public hxproxy::DataProcessDelegator {
public:
    void initial(uint32_t) override {}
    void deInitial() override {}
};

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
    return 0;
}
