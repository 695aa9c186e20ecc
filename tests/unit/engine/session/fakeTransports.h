// Recording transports for session tests: they keep what the session handed
// them and let a test deliver data from either side.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/common/exceptionBase.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxtest {

// Allocates 64 bytes beyond the text and reserves 32 of them in front of the data, so a session
// can prepend a header in place; BUF_GROW lets later writes past the end enlarge it.
inline hxproxy::BufferPtr bytesBuffer(const std::string& text) {
    auto buffer = hxproxy::BufferAllocated::create(text.size() + 64, hxproxy::BUF_GROW);
    buffer->init_headroom(32);
    buffer->write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return buffer;
}

// Reads the buffer's current bytes as a string. A null buffer gives the empty string, so the
// recorders need no null check.
inline std::string textOf(const hxproxy::BufferPtr& buffer) {
    return buffer ? std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size())
                  : std::string();
}

// make_address accepts either family and throws on text that is not an IP address. The last two
// constructor flags are always false here.
inline hxproxy::EndPointAdapter endpointOf(const std::string& address, uint16_t port, uint8_t protocol,
                                           const std::string& tag) {
    const auto ip = boost::asio::ip::make_address(address);
    if (ip.is_v4()) return hxproxy::EndPointAdapter(ip.to_v4(), port, protocol, tag, false, false);
    return hxproxy::EndPointAdapter(ip.to_v6(), port, protocol, tag, false, false);
}

// A heap copy for calls that take a shared endpoint. The defaults are protocol 17 (UDP) and the
// tag tunnel.
inline std::shared_ptr<hxproxy::EndPointAdapter> sharedEndpoint(const std::string& address, uint16_t port,
                                                                uint8_t protocol = 17,
                                                                const std::string& tag = "tunnel") {
    return std::make_shared<hxproxy::EndPointAdapter>(endpointOf(address, port, protocol, tag));
}

// Sends from the session are recorded in delivered, and uploads go back through the session to its
// output, so a test can drive data both ways.
class FakeInput : public hxproxy::InputTransportBase {
public:
    explicit FakeInput(const std::string& tag = "tunnel") : InputTransportBase(tag) {}

    struct Delivery {
        std::string bytes;
        std::string peer;  // "address:port" text, empty for no peer
    };

    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::sockaddr_union>& peer) override {
        // Throws before recording, so a send that fails leaves delivered unchanged.
        if (throwOnSend) throw std::runtime_error("input broke");
        std::string from;
        // The peer is recorded only as its address family number, not as an address text.
        if (peer) from = std::to_string(peer->sa.sa_family);
        delivered.push_back({textOf(buffer), from});
        // With accept off, the delivery is still recorded, but zero bytes are reported as taken.
        return accept ? buffer->size() : 0;
    }
    size_t uploadTcpMessage(const hxproxy::BufferPtr& buffer) override {
        auto session = lockSession();
        // Forwards with no remote endpoint. Once the session is gone, nothing is sent and 0 is
        // returned.
        return session ? session->sendToOutput(buffer, {}) : 0;
    }
    size_t uploadUdpMessage(const hxproxy::BufferPtr& buffer,
                            const std::shared_ptr<hxproxy::EndPointAdapter>& remote) override {
        // Counted before the session lookup, so an upload made after the session is gone still
        // counts.
        ++uploads;
        auto session = lockSession();
        return session ? session->sendToOutput(buffer, remote) : 0;
    }
    void shutdown() override {
        ++shutdowns;
        // Shutdown and close both mark the input closed; the separate counters tell which path the
        // session took.
        markClosed();
    }
    void close() override {
        ++closes;
        markClosed();
    }
    std::string getName() override { return "fake"; }
    void onOutputConnected() override { ++connected; }
    void onOutputSent(size_t bytes, const hxproxy::BufferPtr&) override { sentReports.push_back(bytes); }

    bool accept = true;
    bool throwOnSend = false;
    int uploads = 0, shutdowns = 0, closes = 0, connected = 0;
    std::vector<Delivery> delivered;
    std::vector<size_t> sentReports;
};

// An input that keeps only the base behaviour of the optional slots.
class BareInput : public hxproxy::InputTransportBase {
public:
    BareInput() : InputTransportBase("local") {}
    size_t send(const hxproxy::BufferPtr&, const std::shared_ptr<hxproxy::sockaddr_union>&) override {
        return 0;
    }
    size_t uploadTcpMessage(const hxproxy::BufferPtr&) override { return 0; }
    void shutdown() override { markClosed(); }
    std::string getName() override { return {}; }
};

// Records what the session sends, caps how much each send and all sends together may take, and
// feeds far-side data into the session.
class FakeOutput : public hxproxy::OutputTransportBase {
public:
    explicit FakeOutput(const hxproxy::EndPointAdapter& remote, int handle = 7)
        : OutputTransportBase(remote), m_handle(handle) {
        // Keys the output by the remote endpoint's type, the same key deliver passes to
        // sendToInput.
        setOutputKey(remote.getEndPointType());
    }

    struct Sent {
        std::string bytes;
        std::string destination;  // "address:port", empty without a remote endpoint
    };

    size_t send(const hxproxy::BufferPtr& buffer,
                const std::shared_ptr<hxproxy::EndPointAdapter>& remote) override {
        // Throws before recording, so a failed write leaves sent unchanged.
        if (throwOnSend) throw hxproxy::ExceptionBase("socket gone", 32);
        sent.push_back({textOf(buffer), remote ? remote->toString() : std::string()});
        // Each send takes the smallest of the buffer size, the per-send cap and the remaining
        // room. For example, with takeAtMost 4 and room 6, a 10-byte send takes 4 and leaves room
        // 2, the next takes 2, and every later send takes 0.
        const size_t taken = std::min({buffer->size(), takeAtMost, room});
        room -= taken;
        // As the userspace stack's output does: a write taken whole is
        // reported before send returns.
        if (reportsAtOnce && taken != 0 && taken == buffer->size())
            if (auto session = lockSession()) session->notifyOutputSent(taken, buffer);
        // A partial or zero take is never reported through notifyOutputSent, whatever
        // reportsAtOnce says.
        return taken;
    }
    size_t recv(const hxproxy::BufferPtr&) override { return 0; }
    void asyncSend(hxproxy::BufferPtr, IoHandler) override {}
    void asyncRecv(hxproxy::BufferPtr, IoHandler) override {}
    // No read is issued; the buffer is only kept so the test can inspect or fill it.
    void asyncReadMessage(hxproxy::BufferPtr buffer) override { readBuffers.push_back(std::move(buffer)); }
    // Keeps the buffer as asyncReadMessage does, so both handoffs end up in readBuffers.
    void onInputSent(size_t bytes, hxproxy::BufferPtr buffer) override {
        inputSent.push_back(bytes);
        readBuffers.push_back(std::move(buffer));
    }
    void unusedOperation() override {}
    void switchBasicFlow(bool basic) override { basicFlow.push_back(basic); }
    void cancel() override { ++cancels; }
    void close() override { ++closes; }
    int getNativeHandle() override { return m_handle; }
    // As an output that moves to another socket while its flow runs.
    void setNativeHandle(int handle) { m_handle = handle; }
    std::string toString() override { return "fake|" + m_remoteEndpoint.toString(); }
    hxproxy::EndPointAdapter getRemoteEndpoint() override { return m_remoteEndpoint; }

    // Data from the far side, as a read loop hands it on.
    size_t deliver(const std::string& bytes, const std::shared_ptr<hxproxy::sockaddr_union>& peer = {}) {
        // The bytes arrive tagged with this output's key. The call returns 0 once the session is
        // gone.
        auto session = lockSession();
        return session ? session->sendToInput(bytesBuffer(bytes), peer, getOutputKey()) : 0;
    }

    // Both limits start at the largest size_t, so by default every send takes the whole buffer.
    size_t takeAtMost = static_cast<size_t>(-1);
    // Bytes the output can still take, over all sends.
    size_t room = static_cast<size_t>(-1);
    // Off by default, so a test that wants notifyOutputSent calls it itself unless it opts in.
    bool reportsAtOnce = false;
    bool throwOnSend = false;
    int cancels = 0, closes = 0;
    std::vector<Sent> sent;
    std::vector<size_t> inputSent;
    std::vector<hxproxy::BufferPtr> readBuffers;
    std::vector<bool> basicFlow;

private:
    int m_handle;
};

}  // namespace hxtest
