// A game's ping program as the RPC manager sees it: a local UDP peer whose
// datagrams carry an ICMP echo behind the RPC header.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "engine/rpc/rpcHeader.h"
#include "engine/rpc/rpcIcmpProxy.h"
#include "engine/rpc/rpcManager.h"
#include "engine/session/session.h"

namespace hxtest {

// The datagram that asks the RPC manager to send `echo` to `destination` for
// the game `gameId`.
inline std::string rpcEchoDatagram(const boost::asio::ip::address_v4& destination, uint32_t gameId,
                                   const std::string& echo) {
    hxproxy::RpcHeader h;
    h.kind = hxproxy::RpcHeader::kKindIcmp;
    h.action = hxproxy::RpcHeader::kIcmp;
    h.address = destination.to_uint();
    h.gameId = gameId;
    h.isGame = 1;
    std::string datagram(hxproxy::RpcHeader::kSize, '\0');
    h.write(reinterpret_cast<uint8_t*>(datagram.data()));
    return datagram + echo;
}

// The flow the RPC manager keeps for the echoes of the peer on `socket`;
// none before its first echo.
inline std::shared_ptr<hxproxy::Session> rpcIcmpFlowOf(const hxproxy::RpcManager& rpc,
                                                       const boost::asio::ip::udp::socket& socket) {
    const auto local = socket.local_endpoint();
    auto proxy =
        std::dynamic_pointer_cast<hxproxy::RpcIcmpProxy>(rpc.findRpcProxy({local.address(), local.port()}));
    return proxy ? proxy->session() : nullptr;
}

}  // namespace hxtest
