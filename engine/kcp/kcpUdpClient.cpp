#include "engine/kcp/kcpUdpClient.h"

#include "engine/log/nuvixLog.h"

namespace hxproxy {

int KcpUdpClient::create(uint32_t, uint32_t, const std::shared_ptr<Socket>&, uint16_t, MessageCallback) {
    HXLOG_ERROR("create kvp v1 failed");
    return 0;
}

void KcpUdpClient::close() {}

void KcpUdpClient::cancel() {}

int KcpUdpClient::send(const BufferPtr&, int) {
    return -1;
}

void KcpUdpClient::input(const BufferPtr&) {}

}  // namespace hxproxy
