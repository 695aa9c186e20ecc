// The packet-processing component of a run (userspace stack, hotspot, RPC,
// hook or HTTP-filter manager), as the engine client, the intermediary and
// the input manager's classifier drive it. An implementation overrides what it
// acts on; the rest keeps the neutral answers below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/client/messagePost.h"
#include "engine/common/buffer.h"

namespace hxproxy {

class EndPointAdapter;

class DataProcessDelegator : public MessagePost {
public:
    using DataOutputCallback = std::function<void(const BufferPtr&)>;

    // A packet read from the device.
    virtual void recvFromTun(BufferPtr packet) { (void)packet; }
    // Failures are thrown as std::runtime_error.
    virtual void initial(uint32_t gameId) = 0;
    virtual void deInitial() = 0;
    virtual bool initGameFilter(const std::string& divertConfig) {
        (void)divertConfig;
        return true;
    }
    virtual bool addDivertConfig(const std::string& divertConfig) {
        (void)divertConfig;
        return true;
    }
    virtual bool deleteDivertConfig(const std::string& divertConfig) {
        (void)divertConfig;
        return true;
    }
    virtual bool setDivertOption(const std::string& operations) {
        (void)operations;
        return true;
    }
    virtual void handleOperations(const std::string& operations) { (void)operations; }
    // Bytes received by the flows whose out tag is "cn2_download".
    virtual uint32_t getCn2DownloadRecvBytes() { return 0; }
    virtual void switchBasicFlow(bool on) { (void)on; }
    // Divert tag of the packet's flow; the input manager's classifier.
    virtual std::string checkDataHost(const uint8_t* data, uint32_t length) {
        (void)data;
        (void)length;
        return {};
    }
    virtual std::string handleDnsPacket(const uint8_t* data, uint32_t length) {
        (void)data;
        (void)length;
        return {};
    }
    virtual std::string checkIp(std::shared_ptr<EndPointAdapter> endpoint, std::shared_ptr<EndPointAdapter> source,
                                uint32_t* value, bool flag) {
        (void)endpoint;
        (void)source;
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
    virtual void deleteLocalPort(uint16_t localPort, bool remove, std::shared_ptr<EndPointAdapter> remote) {
        (void)localPort;
        (void)remove;
        (void)remote;
    }
    virtual void addHttpInterceptIps(const std::string& domain, const std::vector<uint32_t>& addresses,
                                     const std::string& tag) {
        (void)domain;
        (void)addresses;
        (void)tag;
    }
    virtual void setDataOutputCallback(DataOutputCallback callback) { (void)callback; }
    virtual void changeNetwork() {}
    virtual void updateCdnOptimizer() {}
    virtual void updateSpecificProxy() {}
    virtual void activateDeepCheck(int32_t gameId, const std::string& value) {
        (void)gameId;
        (void)value;
    }
};

}  // namespace hxproxy
