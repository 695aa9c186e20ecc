// The process's lwIP interface for the components that run lwIP outside the
// lwIP manager (LAN sharing, the nfs input, the VPN mode's lwIP outputs): one
// interface "ho1" accepting every destination, its timer, the output handed
// to a callback the owner installs, and the registry through which lwIP
// callbacks find the object owning a pcb. Never up together with the lwIP
// manager: lwIP has one interface per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/log/singleton.h"

struct netif;
struct pbuf;
struct ip4_addr;
struct ip6_addr;

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class AsioTimer;

class LwipStack : public Singleton<LwipStack> {
public:
    // Gets each packet the interface sends; its result goes back to lwIP as
    // the output's error code.
    using OutputCallback = std::function<int8_t(const BufferPtr&)>;

    LwipStack();
    ~LwipStack();
    LwipStack(const LwipStack&) = delete;
    LwipStack& operator=(const LwipStack&) = delete;

    // Addresses in network byte order; the gateway is only logged. Logs and
    // does nothing when already up or when the interface cannot be added.
    void netifInitialize(const boost::shared_ptr<boost::asio::io_context>& io, uint32_t ip, uint32_t gateway,
                         uint32_t mask, OutputCallback callback);
    void netifDeinitialize();
    // One IP packet into the interface; true when lwIP took it.
    bool lwipDataInput(const BufferPtr& packet);
    void startTcpTmrTimer();

    bool isInitialized() const { return m_isInitialized.load(); }
    // The interface and loop that outputs opened on the stack use.
    struct netif* getNetif() const {
        return m_netif.get();
    }
    boost::shared_ptr<boost::asio::io_context> getIoContext() const { return m_ioContext; }
    uint64_t getTickCount() const { return m_tickCount.load(); }

    // Owners of pcbs on this interface, by pcb address. Loop thread only.
    void addClient(uint64_t pcb, std::shared_ptr<void> owner) { m_clients[pcb] = std::move(owner); }
    void removeClient(uint64_t pcb) { m_clients.erase(pcb); }
    std::shared_ptr<void> findClient(uint64_t pcb) const {
        auto it = m_clients.find(pcb);
        return it == m_clients.end() ? nullptr : it->second;
    }

    static int8_t NetifInitFunc(struct netif* netif);
    static int8_t NetifV4OutputFunc(struct netif* netif, struct pbuf* p, const struct ip4_addr* address);
    static int8_t NetifV6OutputFunc(struct netif* netif, struct pbuf* p, const struct ip6_addr* address);

private:
    int8_t output(struct pbuf* p);
    void onTimer();

    std::unordered_map<uint64_t, std::shared_ptr<void>> m_clients;
    OutputCallback m_outputCallback;
    std::atomic<bool> m_isInitialized{false};
    std::unique_ptr<struct netif> m_netif;
    boost::shared_ptr<boost::asio::io_context> m_ioContext;
    std::atomic<uint64_t> m_tickCount{0};
    std::shared_ptr<AsioTimer> m_tcpTmrTimer;
};

}  // namespace hxproxy
