/*
 * Connects the engine's tun input to a TunMac client. The constructor makes the frame and
 * counters, and configure builds a client config that shares them. start then parses the options
 * and creates and starts the client, with this object as its parent. configure must come before
 * start, or start fails. After that, device callbacks reach the tun input: IPv4 packets only,
 * errors up to and including the first fatal one, and the device-up moment together with the
 * client.
 */
#include "engine/tun/client/myTunClient.h"

#include <boost/asio/io_context.hpp>
#include <exception>
#include <utility>

#include "engine/log/nuvixLog.h"
#include "engine/tun/client/frameInit.h"
#include "engine/tun/optionList.h"

namespace hxproxy {

namespace {
constexpr uint32_t kSetupFailed = 17;
}

MyTunClient::MyTunClient(const boost::shared_ptr<boost::asio::io_context>& io, TunInputCallbacks* tunInput)
    : m_tunInput(tunInput) {
    m_stats.reset(new SessionStats());
    // The frame and the counters made here replace those the client config builds for itself in
    // configure, so the client reads into this wrapper's frame and counts into its stats.
    m_frame = frame_init(true, 1500, 65535, true);
    m_ioContext = io;
}

MyTunClient::~MyTunClient() = default;

void MyTunClient::configure(void*, void*) {
    TunMac::ClientConfig::Ptr config(new TunMac::ClientConfig());
    config->tun_prop.session_name = "just for the test";
    config->tun_prop.mtu = 1500;
    config->tun_prop.layer = Layer(Layer::OSI_LAYER_3);
    config->parallel_reads = 8;
    config->frame = m_frame;
    config->stats = m_stats;
    m_config = config;
}

bool MyTunClient::start(const std::string& options, const IP::Addr& serverAddr) {
    OptionList opt;
    try {
        opt = OptionList::parse_csv_static(options);
    } catch (const std::exception& e) {
        on_error(kSetupFailed, e.what(), true);
        return false;
    }
    // An unparsable option list is reported first, even on an unconfigured wrapper.
    if (!m_config || !m_ioContext) {
        on_error(kSetupFailed, "tun client not configured", true);
        return false;
    }
    m_client = m_config->new_client(*m_ioContext, *this);
    // A failed device set-up does not change the result: it reaches the tun input through on_error
    // before this returns, and true is still returned.
    m_client->start(opt, serverAddr);
    return true;
}

void MyTunClient::on_packet(BufferPtr buf) {
    // An empty read carries no version to look at.
    if (!buf || buf->empty()) return;
    // The top four bits of the first byte are the IP version: 0x45 gives 4 and is passed on, while
    // 0x60 gives 6 and is dropped.
    if ((buf->front() >> 4) != 4) return;
    if (m_tunInput) m_tunInput->onTunPacket(std::move(buf));
}

bool MyTunClient::copies_packets() const {
    // Packets that are no IPv4 are dropped here, which is no keeping either.
    return !m_tunInput || m_tunInput->copiesPackets();
}

void MyTunClient::on_error(uint32_t code, const std::string& message, bool fatal) {
    if (m_errorReported) return;
    if (m_tunInput) m_tunInput->onTunError(code, message, fatal);
    // Only a fatal error closes the gate, so non-fatal errors keep passing until the first fatal
    // one.
    m_errorReported = fatal;
}

void MyTunClient::on_connected() {
    if (m_tunInput) m_tunInput->onTunUp(m_client.get());
}

}  // namespace hxproxy
