/*
 * Chooses the address the relay's data header carries for a flow's datagram, and the port reply
 * datagrams are reported from. Port 53 goes to the loopback address of the destination's family;
 * other ports keep their own address. A masquerade port also replaces 53 and puts a tag in front
 * of the payload.
 */
#include "engine/session/relayDnsTarget.h"

#include <arpa/inet.h>

#include <string>

#include "engine/config/config_manager_agg.h"
#include "engine/config/game/game_base_e.h"

namespace hxproxy {

using TD = TunnelDatagram;

namespace {

constexpr uint16_t kDnsPort = 53;

}  // namespace

RelayDnsTarget relayDnsTarget(const EndPointAdapter& flowDestination,
                              const std::shared_ptr<EndPointAdapter>& remote, uint16_t dnsMasqPort,
                              uint32_t gameId, BufferAllocated& payload) {
    // An explicit remote takes precedence over the flow's own destination.
    const EndPointAdapter& destination = remote ? *remote : flowDestination;
    RelayDnsTarget target;
    const uint16_t port = destination.getPort();
    if (port == kDnsPort) {
        target.to = destination.isIpv6()
                        ? TD::DataAddress::fromIpv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, port)
                        : TD::DataAddress::fromIpv4(htonl(0x7F000001u), port);
    } else if (destination.isIpv6()) {
        target.to = TD::DataAddress::fromIpv6(destination.getIpv6(), port);
    } else {
        // The IPv4 address is converted with htonl, as the loopback constant is.
        target.to = TD::DataAddress::fromIpv4(htonl(destination.getIpv4()), port);
    }
    // For example, with a remote of type "tunnel", port 53 and dnsMasqPort 5353, the port becomes
    // 5353 and the tag is the game's area when it is configured, else "tunnel".
    if (remote && port == kDnsPort && dnsMasqPort) {
        target.to.port = dnsMasqPort;
        std::string tag = remote->getEndPointType();
        if (tag == "tunnel") {
            const std::shared_ptr<GameBaseE> game = ConfigManagerAgg::instance()->getGameBaseE(gameId);
            if (game && !game->getGameArea().empty()) tag = game->getGameArea();
        }
        const size_t before = payload.size();
        TD::prependDnsTag(payload, tag);
        // prefix holds the tag's byte count, which sendFramed advances past after the write.
        target.prefix = payload.size() - before;
    }
    return target;
}

void restoreDnsPort(TD::DataAddress& source, uint16_t dnsMasqPort) {
    // A zero dnsMasqPort never matches, so the source port is left alone.
    if (dnsMasqPort && source.port == dnsMasqPort) source.port = kDnsPort;
}

}  // namespace hxproxy
