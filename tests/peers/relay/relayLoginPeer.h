// The relay's side of the control channel's login: Configure-Request answered
// with Ack, Nak (version) or Reject (authentication type); none, PAP or
// CHAP-MD5 against the configured users; heartbeats, terminate and token
// reconnect. Written from the wire tables; anything the state does not allow
// ends the connection as malformed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"

namespace hxrelay {

class RelayLoginPeer : public StreamHandler {
public:
    explicit RelayLoginPeer(RelayShared& shared) : m_shared(shared) {}

    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override;
    bool onCommand(StreamPeer& peer, const nlohmann::json& command) override;
    void onClosed(StreamPeer& peer) override;

    static constexpr size_t kMaxFrameLength = 2048;

private:
    enum class State { start, firstFrame, authenticating, established, terminateSent, closing };

    // Returns false when the connection ended.
    bool handleFrame(StreamPeer& peer, uint8_t proto, uint8_t code, uint8_t id,
                     std::span<const uint8_t> body);
    bool handleConfigureRequest(StreamPeer& peer, std::span<const uint8_t> body);
    bool handleReconnectRequest(StreamPeer& peer, std::span<const uint8_t> body);
    bool handlePap(StreamPeer& peer, std::span<const uint8_t> body);
    bool handleChapResponse(StreamPeer& peer, uint8_t id, std::span<const uint8_t> body);
    bool handleLinkControl(StreamPeer& peer, uint8_t code, uint8_t id, std::span<const uint8_t> body);

    void sendChallenge(StreamPeer& peer);
    void succeed(StreamPeer& peer, const std::string& user);
    void fail(StreamPeer& peer, const std::string& user);
    void sendTerminate(StreamPeer& peer, uint16_t cause, uint16_t code, const std::string& message);
    void send(StreamPeer& peer, uint8_t proto, uint8_t code, uint8_t id, const std::vector<uint8_t>& body);

    RelayShared& m_shared;
    State m_state = State::start;
    uint32_t m_authType = 0;
    uint32_t m_peerVersion = 0;
    std::array<uint8_t, 16> m_challenge{};
    uint8_t m_challengeId = 0;
};

}  // namespace hxrelay
