// Arbitrary bytes as a start document (and as the other configuration texts
// the engine accepts from outside) into the configuration registry.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/evalConfig.h"
#include "engine/config/p2p_tunnel_vo.h"
#include "engine/coverage/coverage.h"
#include "tests/fuzz/offlineHostOverrides.h"

// Every input goes through each configuration reader in turn, and the registry and client settings
// are process-wide singletons shared by all inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process: the static's initialiser installs the offline host overrides before
    // the first input is parsed.
    static const bool offline = [] {
        hxfuzz::useOfflineHostOverrides();
        return true;
    }();
    (void)offline;
    // The length is passed, so embedded zero bytes stay in the text, and every reader below gets
    // the same text.
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto* registry = hxproxy::Singleton<hxproxy::ConfigManagerAgg>::instance();
    registry->parse(text);
    registry->parseMultiProcessConfig(text);
    // The tunnel reader runs only when the registry returns a tunnel object.
    if (auto p2p = registry->getP2pTunnelVO()) p2p->dynamicParse(text);
    registry->clearGames();

    auto* settings = hxproxy::Singleton<hxproxy::ClientConfigure>::instance();
    settings->parseCustomProfile(text, 0);
    hxproxy::getSuperProxyConfig(text);
    settings->reset();

    hxproxy::evalStartConfig(text);
    hxproxy::evalVpnDivert(text);
    hxproxy::evalProcessAddDivert(text);
    hxproxy::evalLocalDivert(text);
    hxproxy::evalCn2(text, false);
    hxproxy::coverageControl(text);
    return 0;
}
