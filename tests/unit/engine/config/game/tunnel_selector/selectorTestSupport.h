// A game document around a selector object, and a control object whose
// connected flag and UDP outputs the tests drive.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "engine/client/gameServerTable.h"
#include "engine/config/game/tunnel_selector/tunnel_selector_e.h"
#include "engine/control/controlBase.h"
#include "tests/unit/engine/session/fakeTransports.h"

namespace hxtest {

// Wraps selector JSON in customProfile.hxproxy_game_config.tunnel_selector. The text is spliced in
// as is, so it must itself be one complete JSON value.
inline std::string selectorDoc(const std::string& selector) {
    return R"({"customProfile":{"hxproxy_game_config":{"tunnel_selector":)" + selector + "}}}";
}

// The parse result is not checked; a parse error stays in the returned document for the caller to
// test.
inline std::unique_ptr<rapidjson::Document> parseDoc(const std::string& text) {
    auto doc = std::make_unique<rapidjson::Document>();
    doc->Parse(text.c_str());
    return doc;
}

// Only IPv4 text parses here, and the last two flags are always passed as false.
inline hxproxy::EndPointAdapter flow(const std::string& address, uint16_t port, uint8_t protocol,
                                     const std::string& region) {
    return hxproxy::EndPointAdapter(boost::asio::ip::make_address_v4(address), port, protocol, region, false,
                                    false);
}

// Selects as the engine client does: through the selector's game-server table when it has one.
inline std::string select(hxproxy::TunnelSelectorE& selector, const hxproxy::EndPointAdapter& remote) {
    // A selector with no ping-IP list counts every remote as being in the table.
    const std::vector<std::string>* keys = selector.gameServerPingIps();
    const bool inTable = !keys || hxproxy::GameServerTable(*keys).contains(remote);
    return selector.selectOutbound(remote, inTable);
}

class FakeControl : public hxproxy::ControlBase {
public:
    // Stopping only clears the connected flag, which is what isConnected reports.
    void stop() override { connected = false; }
    bool pause() override { return true; }
    bool resume(const std::string&) override { return true; }
    bool isConnected() override { return connected; }
    std::shared_ptr<hxproxy::OutputTransportBase> createUdpTransport(hxproxy::EndPointAdapter dst,
                                                                     hxproxy::EndPointAdapter src) override {
        (void)src;
        // With giveTransports false this returns null. Every output it does make is kept in
        // outputs in creation order, which is how the tests index tunnel and direct outputs.
        if (!giveTransports) return nullptr;
        auto output = std::make_shared<FakeOutput>(dst);
        outputs.push_back(output);
        return output;
    }

    bool connected = true;
    bool giveTransports = true;
    std::vector<std::shared_ptr<FakeOutput>> outputs;
};

}  // namespace hxtest
