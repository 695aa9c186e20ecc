#include "engine/config/game/star_resonance/star_resonance_flow_vo.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstring>

#include "engine/common/bufferManager.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool StarResonanceFlowVO::initial(std::shared_ptr<boost::asio::io_context> io, Sink sink) {
    if (!io || m_ioService) return false;
    m_ioService = std::move(io);
    m_sink = std::move(sink);
    m_open.store(true);
    return true;
}

void StarResonanceFlowVO::sendMsg(const BufferPtr& buffer) {
    if (!m_ioService || !m_open.load() || !buffer) return;
    // The session goes on using its own buffer; the loop gets a copy.
    BufferPtr copy = newBuffer(static_cast<uint32_t>(buffer->size()));
    copy->write(buffer->c_data(), buffer->size());
    boost::asio::post(*m_ioService, [self = shared_from_this(), copy = std::move(copy)] {
        if (self->m_sink) self->m_sink(copy);
    });
}

void StarResonanceFlowVO::deinitial() {
    if (!m_ioService || !m_open.exchange(false)) return;
    std::shared_ptr<boost::asio::io_context> io = std::move(m_ioService);
    boost::asio::post(*io, [self = shared_from_this()] {
        self->m_sink = nullptr;
        HXLOG_DEBUG("star_resonance flow vo deinitial success, %p", static_cast<void*>(self.get()));
    });
}

}  // namespace hxproxy
