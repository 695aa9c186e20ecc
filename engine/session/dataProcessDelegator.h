// The packet-processing component of a run (userspace stack, hotspot, RPC,
// hook or HTTP-filter manager), as the engine client, the intermediary and
// the input manager's classifier drive it. An implementation overrides what it
// acts on; the rest keeps the neutral answers below.
//
// One per run, created by the engine client's data-processing start and
// released after deInitial. Every operation is called on the engine's loop
// thread; implementations lock only what their own inner threads share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/session/messagePost.h"

namespace hxproxy {

class EndPointAdapter;

class DataProcessDelegator : public MessagePost {
public:
    using DataOutputCallback = std::function<void(const BufferPtr&)>;

    // A packet read from the device (one IP packet, data at the buffer's
    // start); taken over. Called by the intermediary for every tun packet.
    virtual void recvFromTun(BufferPtr packet) { (void)packet; }
    // True while recvFromTun only copies from the packets it gets and lets
    // them go before returning: the device's reader then reads into the
    // same buffer again.
    virtual bool copiesTunPackets() const { return false; }
    // Once per run, with the main game's id, after the input has started.
    // Failures are thrown as std::runtime_error and end the run's start.
    virtual void initial(uint32_t gameId) = 0;
    // Once, in the stop sequence; releases everything initial set up. Must
    // tolerate a failed or missing initial and a second call.
    virtual void deInitial() = 0;
    // The divert texts below are JSON documents, borrowed for the call; the
    // answer tells the caller whether they were applied.
    // initGameFilter: the merged divert configuration at the run's divert start.
    virtual bool initGameFilter(const std::string& divertConfig) {
        (void)divertConfig;
        return true;
    }
    // addDivertConfig/deleteDivertConfig: one added game's section.
    virtual bool addDivertConfig(const std::string& divertConfig) {
        (void)divertConfig;
        return true;
    }
    virtual bool deleteDivertConfig(const std::string& divertConfig) {
        (void)divertConfig;
        return true;
    }
    // Runtime operation "divert" and TunMessageType::kTextCommand.
    virtual bool setDivertOption(const std::string& operations) {
        (void)operations;
        return true;
    }
    // The ICMP reset a sign-in of game `gameId` posts (kTextCommand): that
    // game's ICMP flows end, so that its next echo opens one under the new
    // login; other games' flows are not under that login.
    virtual void closeGameIcmpSessions(uint32_t gameId) { (void)gameId; }
    // Every runtime operation list, after the engine client's own handling.
    virtual void handleOperations(const std::string& operations) { (void)operations; }
    // Bytes received by the flows whose out tag is "cn2_download"; read by the
    // periodic cn2-download report.
    virtual uint32_t getCn2DownloadRecvBytes() { return 0; }
    // TunMessageType::kMobileLinkOff (false) and kMobileLinkOn (true).
    virtual void switchBasicFlow(bool on) { (void)on; }
    // Divert tag of the packet's flow ("local", "tunnel", "block", ... or
    // empty); the input manager's classifier, once per packet read, so it
    // must not block. The bytes are borrowed for the call; a DNS answer in
    // them may be rewritten in place (the caller owns and forwards them).
    virtual std::string checkDataHost(const uint8_t* data, uint32_t length) {
        (void)data;
        (void)length;
        return {};
    }
    // Called from the component's own checkDataHost for DNS messages.
    virtual std::string handleDnsPacket(const uint8_t* data, uint32_t length) {
        (void)data;
        (void)length;
        return {};
    }
    // Divert tag for a flow's source and destination (the destination's tag
    // is set too); `flag` marks the destination as the game's; `value` (may
    // be null) is not read.
    virtual std::string checkIp(std::shared_ptr<EndPointAdapter> source,
                                std::shared_ptr<EndPointAdapter> destination, uint32_t* value, bool flag) {
        (void)source;
        (void)destination;
        (void)value;
        (void)flag;
        return {};
    }
    // The remote endpoint recorded for a local port; empty when none.
    virtual std::shared_ptr<EndPointAdapter> getRemoteEndPoint(uint16_t localPort) {
        (void)localPort;
        return {};
    }
    // remove false records `remote` for the port, remove true forgets the port.
    // Called by the HTTP and RPC managers' listeners through bound functions.
    virtual void deleteLocalPort(uint16_t localPort, bool remove, std::shared_ptr<EndPointAdapter> remote) {
        (void)localPort;
        (void)remove;
        (void)remote;
    }
    // Nothing in the engine calls the next two; kept for the implementations.
    virtual void addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses,
                                     const std::string& tag) {
        (void)domain;
        (void)addresses;
        (void)tag;
    }
    virtual void setDataOutputCallback(DataOutputCallback callback) { (void)callback; }
    // TunMessageType::kNetworkChanged: the machine's network changed.
    virtual void changeNetwork() {}
    // The run's input is up (TunMessageType::kTunUp); true when the component acts on it.
    virtual bool tunConnected() { return false; }
    // After the runtime operations "hlvtm_mapfile" and "steamsale_mapfile".
    virtual void updateCdnOptimizer() {}
    virtual void updateSpecificProxy() {}
    // Runtime operation "dynamic_deepcheck"; `value` is its JSON text.
    virtual void activateDeepCheck(int32_t gameId, const std::string& value) {
        (void)gameId;
        (void)value;
    }
};

}  // namespace hxproxy
