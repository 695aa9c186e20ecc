#include "engine/ping/mtuDetection.h"

#include <utility>

#include "engine/common/asioTimer.h"

namespace hxproxy {

MtuDetection::MtuDetection(Callback callback)
    : InputTransportBase(std::string()), m_callback(std::move(callback)) {}

MtuDetection::~MtuDetection() {
    shutdown();
}

void MtuDetection::init(boost::asio::io_context& io) {
    shutdown();
    m_timer = std::make_shared<AsioTimer>(io);
}

size_t MtuDetection::send(const BufferPtr&, const std::shared_ptr<sockaddr_union>&) {
    return 0;
}

size_t MtuDetection::uploadUdpMessage(const BufferPtr&, const std::shared_ptr<EndPointAdapter>&) {
    return 0;
}

void MtuDetection::shutdown() {
    markClosed();
    if (!m_timer) return;
    m_timer->setStopped(true);
    m_timer->cancel();
    m_timer.reset();
}

}  // namespace hxproxy
