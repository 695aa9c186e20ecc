// The local side of an RPC ICMP echo flow; see rpcUdp.h. Every reply goes
// back with the reply header naming the echo destination; at most five
// echo requests wait for an output that cannot take them yet.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "engine/common/buffer.h"
#include "engine/rpc/rpcUdp.h"
#include "engine/session/inputTransportBase.h"

namespace hxproxy {

class RpcIcmp : public InputTransportBase, public std::enable_shared_from_this<RpcIcmp> {
public:
    using UdpEndpoint = boost::asio::ip::udp::endpoint;

    static constexpr size_t kMaxPendingDatagrams = 5;

    explicit RpcIcmp(std::shared_ptr<UdpEndpoint> destination);
    ~RpcIcmp() override;

    void setSendMsgCallBack(RpcSendCallback callback) { m_sendCallback = std::move(callback); }

    // InputTransportBase.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    size_t uploadUdpMessage(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& remote) override;
    size_t uploadTcpMessage(const BufferPtr&) override { return 0; }
    void shutdown() override;
    void close() override { shutdown(); }
    std::string getName() override { return {}; }
    void onOutputConnected() override { flushRecvDataCache(); }

    void flushRecvDataCache();
    size_t pendingDatagrams() const { return m_pending.size(); }
    const std::shared_ptr<UdpEndpoint>& destination() const { return m_destination; }

private:
    std::deque<BufferPtr> m_pending;
    std::shared_ptr<UdpEndpoint> m_destination;
    RpcSendCallback m_sendCallback;
};

}  // namespace hxproxy
