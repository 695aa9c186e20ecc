/*
 * Sends one marked echo request into the tunnel session and reports what comes back. start stores
 * the destination and callback and sends the probe. A probe the session cannot send yet is queued,
 * and onOutputConnected flushes the queue. Replies arrive through send, are checked by
 * replyMatches and passed to the callback with the destination address; shutdown drops the queue,
 * the destination and the callback.
 */
#include "engine/delay/gameDetectionDstConnectivity.h"

#include <algorithm>

#include "engine/common/bufferManager.h"
#include "engine/common/common.h"
#include "engine/common/ipChecksum.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/session.h"

namespace hxproxy {

void GameDetectionDstConnectivity::start(std::shared_ptr<EndPointAdapter> destination, Callback callback) {
    m_destination = std::move(destination);
    m_callback = std::move(callback);
    uploadUdpMessage({}, m_destination);
}

BufferPtr GameDetectionDstConnectivity::buildProbe(uint16_t identifier) {
    BufferPtr buffer = newBuffer(kPayloadCapacity);
    buffer->write(reinterpret_cast<const uint8_t*>(kMarker.data()), kMarker.size());
    // The header holds the echo request type and code, and the identifier big-endian in bytes 4
    // and 5. The checksum is computed over all 40 bytes while its field is still zero, then stored
    // big-endian in bytes 2 and 3; the sequence stays zero.
    const uint8_t header[kHeaderSize] = {8, 0, 0, 0, uint8_t(identifier >> 8), uint8_t(identifier), 0, 0};
    buffer->prepend(header, sizeof header);
    const uint16_t checksum = internetChecksum(buffer->data(), buffer->size());
    (*buffer)[2] = uint8_t(checksum >> 8);
    (*buffer)[3] = uint8_t(checksum);
    return buffer;
}

std::optional<bool> GameDetectionDstConnectivity::replyMatches(const uint8_t* data, size_t size) {
    if (!data || size != kProbeSize) return std::nullopt;
    return std::equal(kMarker.begin(), kMarker.end(), reinterpret_cast<const char*>(data) + kHeaderSize);
}

size_t GameDetectionDstConnectivity::uploadUdpMessage(const BufferPtr&,
                                                      const std::shared_ptr<EndPointAdapter>& remote) {
    // The identifier is the low 16 bits of a random number; the buffer argument is never used.
    BufferPtr probe = buildProbe(uint16_t(getRandom()));
    auto session = lockSession();
    if (!session) return 0;
    const size_t sent = session->sendToOutput(probe, remote);
    if (sent == 0) m_pending.emplace_back(std::move(probe), remote);
    return sent;
}

void GameDetectionDstConnectivity::onOutputConnected() {
    auto session = lockSession();
    if (!session) return;
    while (!m_pending.empty()) {
        auto& [probe, remote] = m_pending.front();
        // Stops at the first probe still refused and leaves it at the front, so the queue keeps
        // its order for the next connect.
        if (session->sendToOutput(probe, remote) == 0) break;
        m_pending.pop_front();
    }
}

size_t GameDetectionDstConnectivity::send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>&) {
    if (!buffer) return 0;
    const auto matched = replyMatches(buffer->c_data(), buffer->size());
    if (!matched || !m_callback) return 0;
    // Copied first: the selector ends this test from inside the call.
    auto callback = m_callback;
    const std::string ip = m_destination ? m_destination->getAddressString() : std::string();
    callback(*matched, ip);
    return 0;
}

void GameDetectionDstConnectivity::shutdown() {
    m_pending.clear();
    m_destination.reset();
    m_callback = nullptr;
    markClosed();
}

}  // namespace hxproxy
