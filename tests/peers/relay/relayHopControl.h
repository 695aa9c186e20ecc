// The entry node's side of the hop control channel: encrypted BC B0 frames
// carrying Connect, ConnectAck, Push and heartbeats. A Connect is validated
// and answered from the configuration; an accepted first login is followed
// by one PE_CONNECT_SUCCESS notice per chain position up to the out-index.
// Anything the state does not allow ends the connection as malformed.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/multi_hop_session/hopControlFrame.h"
#include "tests/peers/relay/relayShared.h"
#include "tests/peers/relay/relayStreamDispatcher.h"

namespace ControlChannelProtocol {
class Connect;
}

namespace hxrelay {

class RelayHopControl : public StreamHandler {
public:
    static constexpr uint8_t kPrefix[] = {hxproxy::HopControlFrame::kMagic0,
                                          hxproxy::HopControlFrame::kMagic1};
    // Longer than any Connect a chain of a few hops makes.
    static constexpr size_t kMaxPayload = 16384;

    // Connect ids handed out by this relay, shared by its connections.
    using ConnectIds = std::set<std::string>;

    RelayHopControl(RelayShared& shared, ConnectIds& connectIds);

    void onInput(StreamPeer& peer, std::vector<uint8_t>& buffered) override;
    bool onCommand(StreamPeer& peer, const nlohmann::json& command) override;
    void onClosed(StreamPeer& peer) override;

    // Relay-wide switches: "hop-refuse" {"code", "on"}.
    static nlohmann::json configure(RelayShared& shared, const nlohmann::json& command);
    // The Connect as the event log shows it: fields present, no password.
    static nlohmann::json describe(const ControlChannelProtocol::Connect& connect);

private:
    enum class State { awaitingConnect, established, closing };

    // False when the connection ended.
    bool handleFrame(StreamPeer& peer, uint8_t kind, const uint8_t* payload, size_t length);
    bool handleConnect(StreamPeer& peer, const uint8_t* payload, size_t length);
    void send(StreamPeer& peer, uint8_t kind, const std::string& message);
    // One composed frame added to `bytes` (nothing when it cannot be built).
    void append(std::vector<uint8_t>& bytes, uint8_t kind, const std::string& message);
    void fail(StreamPeer& peer, const std::string& reason);

    RelayShared& m_shared;
    ConnectIds& m_connectIds;
    hxproxy::HopControlCipher m_cipher;
    State m_state = State::awaitingConnect;
    std::string m_connectId;
};

}  // namespace hxrelay
