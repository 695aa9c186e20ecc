/*
 * Parses connectivity-echo frames, either from a stream buffer or from a single datagram, and
 * builds each reply from the frame's payload. onInput walks the whole frames in the peer's buffer
 * and logs each one with a descrambled copy of its payload. It then sends the payload back at
 * once, or keeps it in m_held while the port is held, and onCommand later flushes m_held to the
 * peer. answerDatagram is the stateless per-datagram form and keeps no state between calls.
 */
#include "tests/peers/relay/relayConnectivityEcho.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/common/scramblePayload.h"

namespace hxrelay {

// The whole frame, header included, is run through scramblePayload on a copy, so the caller's
// bytes stay scrambled for the reply. Only the part after the header is kept for the log.
std::string RelayConnectivityEcho::descrambled(std::span<const uint8_t> frame) {
    std::vector<uint8_t> copy(frame.begin(), frame.end());
    hxproxy::scramblePayload(std::span<uint8_t>(copy));
    return std::string(copy.begin() + kHeaderSize, copy.end());
}

void RelayConnectivityEcho::onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) {
    size_t pos = 0;
    while (buffered.size() - pos >= kHeaderSize) {
        const uint8_t* head = buffered.data() + pos;
        if (!std::equal(kPrefix.begin(), kPrefix.end(), head)) return peer.malformed("echo frame header");
        // The length is big-endian over bytes 4 and 5, so 01 00 gives 256. A zero or over-4096
        // length fails before the body arrives, and an incomplete body breaks out to wait for more
        // input.
        const size_t length = size_t(head[4]) << 8 | head[5];
        if (length == 0 || length > kMaxPayload) return peer.malformed("echo payload length");
        if (buffered.size() - pos < kHeaderSize + length) break;
        std::span<const uint8_t> frame(head, kHeaderSize + length);
        pos += frame.size();
        // A muted port still consumes and logs the frame, but no answer is sent or held.
        if (m_shared.config.echoMuted(peer.localPort())) {
            m_shared.log.write("echo_muted", {{"transport", "stream"}, {"port", peer.localPort()}});
            continue;
        }
        const bool held = m_shared.config.echoHeld(peer.localPort());
        m_shared.log.write(held ? "echo_held" : "echo", {{"transport", "stream"},
                                                         {"connection", peer.id()},
                                                         {"length", length},
                                                         {"payload", descrambled(frame)}});
        std::vector<uint8_t> answer(frame.begin() + kHeaderSize, frame.end());
        if (held)
            m_held.push_back(std::move(answer));
        else
            peer.send(std::move(answer));
    }
    // Only whole frames are removed, so a partial frame stays for the next call. After a malformed
    // return, nothing is erased.
    buffered.erase(buffered.begin(), buffered.begin() + long(pos));
}

bool RelayConnectivityEcho::onCommand(StreamPeer& peer, const nlohmann::json& command) {
    // A missing "on" counts as true, so only an explicit false releases the held answers. With
    // nothing held it returns false and leaves the command unhandled.
    if (command.value("command", "") != "hold-echo" || command.value("on", true) || m_held.empty())
        return false;
    for (auto& answer : m_held) peer.send(std::move(answer));
    m_held.clear();
    return true;
}

std::optional<std::vector<uint8_t>> RelayConnectivityEcho::answerDatagram(std::span<const uint8_t> datagram,
                                                                          std::string& reason) {
    if (datagram.size() < kHeaderSize || !std::equal(kPrefix.begin(), kPrefix.end(), datagram.begin())) {
        reason = "echo frame header";
        return std::nullopt;
    }
    const size_t length = size_t(datagram[4]) << 8 | datagram[5];
    // A datagram must be exactly one frame. A 10-byte datagram needs length bytes 00 04, and its 4
    // payload bytes become the reply.
    if (length == 0 || length != datagram.size() - kHeaderSize) {
        reason = "echo payload length";
        return std::nullopt;
    }
    return std::vector<uint8_t>(datagram.begin() + kHeaderSize, datagram.end());
}

}  // namespace hxrelay
