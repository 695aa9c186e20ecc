// The tun client of the engine: turns the option list into a capture of
// wanted settings, lets the set-up open the utun device and change the
// system's addresses, routes and DNS, then keeps reads outstanding on it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/frame.h"
#include "engine/tun/client/sessionStats.h"
#include "engine/tun/client/tunClient.h"
#include "engine/tun/client/tunProp.h"
#include "engine/tun/mac/tunBuilderSetup.h"

namespace hxproxy {

class ScopedAsioStream;
template <typename SCOPED_OBJ, typename STATE>
class TunPersistTemplate;
struct TunPacketFrom;
class TunWrapAsioStream;
template <typename ReadHandler, typename PacketFrom, typename Stream>
class TunIO;

namespace TunMac {

class Client;
using PacketFrom = TunPacketFrom;
using Tun = TunIO<Client*, PacketFrom, TunWrapAsioStream>;
using TunPersist = TunPersistTemplate<ScopedAsioStream, TunProp::State>;

class ClientConfig : public TunClientFactory {
public:
    using Ptr = RCPtr<ClientConfig>;

    ClientConfig();
    ~ClientConfig() override;

    TunClient::Ptr new_client(boost::asio::io_context& io, TunClientParent& parent) override;
    void finalize(bool disconnected) override;

    TunProp::Config tun_prop;
    int parallel_reads = 8;
    Frame::Ptr frame;
    SessionStats::Ptr stats;
    RCPtr<TunPersist> long_term_persist;
    void* stop = nullptr;
    TunBuilderSetup::Factory* setup_factory = nullptr;
};

class Client : public TunClient {
    friend class ClientConfig;

public:
    using Ptr = RCPtr<Client>;

    ~Client() override;

    void start(const OptionList& opt, const IP::Addr& serverAddr) override;
    void stop() override;
    bool send(BufferAllocated& buf) override;
    std::string tun_name() const override;
    std::string vip4() const override;
    std::string vip6() const override;
    std::string vgw4() const override;
    std::string vgw6() const override;
    std::string tun_index() const override { return {}; }
    std::string tun_guid() const override { return {}; }

    // Called by the packet I/O.
    bool tun_read_copies() const { return m_parent.copies_packets(); }
    // The parent declared that it only copies: it gets a reference it lets go.
    void tun_read_borrow(const BufferPtr& buf) { m_parent.on_packet(buf); }
    void tun_read_handler(BufferPtr buf) { m_parent.on_packet(std::move(buf)); }
    void tun_error_handler(uint32_t code, const std::string& message);

    bool create_share_ip_alias(const OptionList& opt);
    void run_undo_commands();

    bool halted() const { return m_halted; }

private:
    Client(boost::asio::io_context& io, ClientConfig* config, TunClientParent& parent);

    void startDevice(const OptionList& opt, const IP::Addr& serverAddr, int& fd);
    void undoPartialStart(int fd);

    boost::asio::io_context& m_io;
    RCPtr<TunPersist> m_tunPersist;
    ClientConfig::Ptr m_config;
    TunClientParent& m_parent;
    RCPtr<Tun> m_impl;
    bool m_halted = false;
    TunProp::State::Ptr m_state;
    TunBuilderSetup::Base::Ptr m_tunSetup;
    bool m_setupOwnedByPersist = false;
    std::vector<std::string> m_undoCommands;
    // The IP forwarding value the share alias replaced, put back at stop.
    std::optional<std::string> m_forwardingBefore;
    // A share undo record was written; the stop removes it once it undid.
    bool m_shareRecorded = false;
};

// Puts back the share alias and IP forwarding that a run ended without its
// stop (a crash) left on the machine; false when none did.
bool restoreLeftSharing();

}  // namespace TunMac
}  // namespace hxproxy
