// The local side of an ICMP flow through the stack: a per-flow raw pcb bound
// to the pinged address, connected to the application and tied to the echo's
// identifier. Messages from the application wait in a small cache until the
// session's output takes them; replies go back into lwIP with the pinged
// address as their source. Lives on the engine's loop, as lwIP does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/session/inputTransportBase.h"

struct pbuf;
struct raw_pcb;
struct ip_addr;

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class LwipIcmp : public InputTransportBase, public std::enable_shared_from_this<LwipIcmp> {
public:
    static constexpr uint64_t kCacheLimit = 5;

    // Takes the pcb over and registers for its messages. `io`, the loop lwIP
    // runs on, lets a transport released inside its own receive callback go
    // only once lwIP is done with its pcb.
    LwipIcmp(struct raw_pcb* pcb, std::string name, boost::shared_ptr<boost::asio::io_context> io = {});
    ~LwipIcmp() override;

    // A message for the application, into lwIP; its size once lwIP sent it,
    // 0 when it did not or the transport is closed.
    size_t send(const BufferPtr& buffer, const std::shared_ptr<sockaddr_union>& peer) override;
    // A message from the application to the session's output, in order
    // behind the cached ones; the bytes the output accepted.
    size_t uploadTcpMessage(const BufferPtr& buffer) override;
    // Only mark the transport closed: the pcb stays registered until
    // destruction, so the identifier's messages do not start a new flow.
    void shutdown() override;
    void close() override;
    std::string getName() override { return {}; }
    void onOutputConnected() override;

    // The divert tag the flow's session files it under.
    void setOutTag(const std::string& tag) { m_outTag = tag; }
    size_t cachedCount() const { return m_cache.size(); }
    struct raw_pcb* pcb() const {
        return m_pcb;
    }

    static uint8_t recvCallback(void* arg, struct raw_pcb* pcb, struct pbuf* p,
                                const struct ip_addr* address);

private:
    // Whether m_pcb is still lwIP's and registered to this transport.
    bool isListed() const;
    uint8_t onRecv(struct raw_pcb* pcb, struct pbuf* p);
    // Hands the cached messages to the session's output, oldest first, until
    // one is not taken; the answer of the last hand-over.
    size_t flushCache(Session& session);

    struct raw_pcb* m_pcb = nullptr;
    uint64_t m_cacheLimit = kCacheLimit;
    std::deque<BufferPtr> m_cache;
    boost::shared_ptr<boost::asio::io_context> m_io;
};

}  // namespace hxproxy
