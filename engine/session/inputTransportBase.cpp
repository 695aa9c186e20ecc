/*
 * These are the input interface's default hooks: each optional hook does nothing, the datagram
 * upload accepts 0 bytes, and the handle is -1.
 */
#include "engine/session/inputTransportBase.h"

#include <utility>

namespace hxproxy {

// The session reference stays empty until setSession.
InputTransportBase::InputTransportBase(std::string outTag) : m_outTag(std::move(outTag)) {}

InputTransportBase::~InputTransportBase() = default;

size_t InputTransportBase::uploadUdpMessage(const BufferPtr&, const std::shared_ptr<EndPointAdapter>&) {
    return 0;
}

int InputTransportBase::getNativeHandle() {
    return -1;
}

void InputTransportBase::close() {}

void InputTransportBase::cancel() {}

void InputTransportBase::onOutputConnected() {}

void InputTransportBase::onOutputSent(size_t, const BufferPtr&) {}

}  // namespace hxproxy
