/*
 * Owns the tun client of the sharing mode: the constructor builds a layer-3 client config with a
 * 1500-byte MTU, and start parses the option text and starts a client on the shared io_context
 * with this object as its callback sink. Packets from the device are dropped, the connected event
 * is passed to the HotspotInput, and only the first error is reported to it; detach stops all
 * reporting.
 */
#include "engine/hotspot/hotspotTunClientWrapper.h"

#include <boost/asio/io_context.hpp>

#include "engine/hotspot/hotspotInput.h"
#include "engine/log/nuvixLog.h"
#include "engine/tun/client/frameInit.h"
#include "engine/tun/optionList.h"

namespace hxproxy {

HotspotTunClient::HotspotTunClient(const boost::shared_ptr<boost::asio::io_context>& io, HotspotInput* input)
    : m_input(input) {
    m_stats.reset(new SessionStats());
    // The frame is built before init_tun_factory, which stores it in the config.
    m_frame = frame_init(true, 1500, 65535, true);
    m_ioContext = io;
    init_tun_factory();
}

HotspotTunClient::~HotspotTunClient() = default;

void HotspotTunClient::init_tun_factory() {
    HXLOG_DEBUG("init_tun_factory");
    TunMac::ClientConfig::Ptr config(new TunMac::ClientConfig());
    config->tun_prop.session_name = "just for the test";
    config->tun_prop.mtu = 1500;
    config->tun_prop.layer = Layer(Layer::OSI_LAYER_3);
    config->parallel_reads = 8;
    config->frame = m_frame;
    config->stats = m_stats;
    m_config = config;
}

void HotspotTunClient::start(const std::string& options, const IP::Addr& serverAddr) {
    // The options are parsed before the checks below, so malformed text throws even when no config
    // or io_context exists.
    const OptionList list = OptionList::parse_csv_static(options);
    if (!m_config || !m_ioContext) return;
    // Each call replaces m_client, which drops the reference to any earlier client.
    m_client = m_config->new_client(*m_ioContext, *this);
    m_client->start(list, serverAddr);
}

void HotspotTunClient::on_packet(BufferPtr) {
    // The sharing tun is no packet path: whatever arrives is dropped.
}

void HotspotTunClient::on_error(uint32_t code, const std::string& message, bool fatal) {
    (void)fatal;
    // Later errors, fatal or not, are swallowed once one has been reported.
    if (m_errorReported) return;
    m_errorReported = true;
    if (m_input) m_input->tunError(code, message);
}

void HotspotTunClient::on_connected() {
    if (m_input) m_input->tunConnected(m_client.get());
}

}  // namespace hxproxy
