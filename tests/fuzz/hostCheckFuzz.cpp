// Arbitrary device packets through the stack's host check, for a game whose
// packet filter rewrites DNS answers, with and without the game's dispatcher.
// A UDP packet to or from port 53 whose sums were valid keeps valid sums,
// whatever the filter rewrote.
//
// Input: [control][packet bytes]. Control bits: 0x01 make the first byte 0x45,
// 0x02 set the IP total length to the packet's length, 0x04 fill in the IP
// and transport checksums, 0x08 route through the game's dispatcher.
#include <rapidjson/document.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/ipChecksum.h"
#include "engine/config/config_manager_agg.h"
#include "engine/dispatcher/defaultDispatcher.h"
#include "engine/log/nuvixLog.h"
#include "engine/lwip/lwipManager.h"
#include "tests/support/startDocument.h"

namespace {

struct Engine {
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    std::shared_ptr<hxproxy::LwipManager> manager;
    std::shared_ptr<dispatcher::DefaultDispatcher> dispatcher;
};

Engine& engine() {
    static Engine* built = [] {
        auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
        log->init([](const std::string&) {});
        log->setLevel(1);  // format every line, debug included
        hxtest::StartDocument document;
        // TCP stays in lwIP: no tun device, so no redirect listener.
        document.gameConfig = R"({"enableLwip": true})";
        document.rootExtra = R"(, "dnsResponseReplace": [{"domain": "swap.example", "ip": "192.0.2.77"},
                                                         {"domain": "*.wild.example", "ip": "192.0.2.78"}])";
        if (!hxproxy::ConfigManagerAgg::instance()->parse(document.text())) std::abort();
        auto* e = new Engine;
        e->manager = std::make_shared<hxproxy::LwipManager>(e->io);
        e->manager->initial(document.gameId);
        rapidjson::Document divert;
        divert.Parse(R"({"defaultRoutingHandler": "tunnel", "defaultDnsHandler": "tunnel",
                         "defaultDomainHandler": "tunnel", "dispatcher": {"outbounds": [], "routing": {}}})");
        e->dispatcher = std::make_shared<dispatcher::DefaultDispatcher>(divert, "", "", false, "hk");
        return e;
    }();
    return *built;
}

uint32_t sum16(const uint8_t* data, size_t length, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < length; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1) sum += static_cast<uint32_t>(data[length - 1] << 8);
    return sum;
}

bool folded(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return sum == 0xffff;
}

// A whole, unfragmented IPv4 UDP packet to or from port 53 with valid sums.
bool validDnsPacket(const std::vector<uint8_t>& p) {
    if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return false;
    const size_t ihl = (p[0] & 0x0f) * 4u;
    const size_t total = static_cast<size_t>(p[2]) << 8 | p[3];
    if (ihl < 20 || total != p.size() || total < ihl + 8) return false;
    if ((p[6] & 0x3f) != 0 || p[7] != 0) return false;
    const uint16_t sport = static_cast<uint16_t>(p[ihl] << 8 | p[ihl + 1]);
    const uint16_t dport = static_cast<uint16_t>(p[ihl + 2] << 8 | p[ihl + 3]);
    if (sport != 53 && dport != 53) return false;
    if (!folded(sum16(p.data(), ihl))) return false;
    const size_t segment = total - ihl;
    if (p[ihl + 6] == 0 && p[ihl + 7] == 0) return true;
    return folded(sum16(&p[ihl], segment, sum16(&p[12], 8) + 17 + static_cast<uint32_t>(segment)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    Engine& e = engine();
    const uint8_t control = data[0];
    std::vector<uint8_t> packet(data + 1, data + size);
    if ((control & 0x01) && !packet.empty()) packet[0] = 0x45;
    if ((control & 0x02) && packet.size() >= 4) {
        packet[2] = static_cast<uint8_t>(packet.size() >> 8);
        packet[3] = static_cast<uint8_t>(packet.size());
    }
    if (control & 0x04) hxproxy::updateIpv4Checksums(packet.data(), packet.size());
    e.manager->setDispatcher((control & 0x08) ? e.dispatcher : nullptr);

    const bool wasValid = validDnsPacket(packet);
    e.manager->checkDataHost(packet.data(), static_cast<uint32_t>(packet.size()));
    if (wasValid && !validDnsPacket(packet)) std::abort();
    return 0;
}
