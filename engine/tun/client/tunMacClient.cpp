/*
 * Implements the TunMac client and its factory. start runs startDevice, which either reuses a
 * persisted device or builds a capture of settings, adds the share alias, has the set-up open the
 * device and hands its descriptor to a stream kept by the persist object. It then wraps that
 * stream in TunIO, queues the parallel reads and calls on_connected. Any exception is cleaned up
 * by undoPartialStart and stop before one fatal on_error. Share changes are written to disk before
 * they are made, so restoreLeftSharing can put them back after a run that ended without a stop.
 */
#include "engine/tun/client/tunMacClient.h"

#include <unistd.h>

#include <sstream>

#include "engine/log/nuvixLog.h"
#include "engine/tun/client/frameInit.h"
#include "engine/tun/client/shareUndoRecord.h"
#include "engine/tun/client/tunIO.h"
#include "engine/tun/client/tunWrapAsioStream.h"
#include "engine/tun/mac/exceptionCode.h"
#include "engine/tun/mac/process.h"
#include "engine/tun/mac/tunSetup.h"
#include "engine/tun/persist/scopedAsioStream.h"
#include "engine/tun/persist/tunPersist.h"
#include "platform/sysctl/sysctl.h"

namespace hxproxy::TunMac {

namespace {

// The code used when an exception carries no defined code of its own.
constexpr uint32_t kMacSetupFailed = 17;
constexpr unsigned kReadFrameContext = 6;
constexpr size_t kShareArgMax = 256;
const char* const kForwardingName = "net.inet.ip.forwarding";

// Builds the command text for the logs, with one space between arguments: {"a","b"} gives "a b".
std::string joined(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
    return text;
}

// Returns -1 when the process could not be spawned, and otherwise what wait_process returns.
int runAndWait(const std::vector<std::string>& argv) {
    pid_t pid = spawn_process(argv[0], argv, nullptr, nullptr);
    if (pid < 0) return -1;
    return wait_process(pid);
}

// An unassigned or all-zero address gives an empty text, as TunClient promises before start
// succeeds.
std::string addrText(const IP::Addr& a) {
    if (a.is_ipv4() && !a.as_ipv4().all_zeros()) return a.to_string();
    if (a.is_ipv6() && !a.as_ipv6().all_zeros()) return a.to_string();
    return {};
}

}  // namespace

ClientConfig::ClientConfig() : frame(frame_init(true, 1500, 65535, true)), stats(new SessionStats()) {}

ClientConfig::~ClientConfig() = default;

// The client holds this config by reference count, so the config lives as long as any of its
// clients.
TunClient::Ptr ClientConfig::new_client(boost::asio::io_context& io, TunClientParent& parent) {
    return TunClient::Ptr(new Client(io, this, parent));
}

void ClientConfig::finalize(bool disconnected) {
    // Only the end of the run lets go of the long-term device; a reconnect keeps it for reuse.
    if (disconnected) long_term_persist.reset();
}

Client::Client(boost::asio::io_context& io, ClientConfig* config, TunClientParent& parent)
    : m_io(io), m_config(config), m_parent(parent), m_state(new TunProp::State()) {
    m_undoCommands.reserve(16);
}

Client::~Client() {
    stop();
    m_undoCommands.clear();
    m_tunSetup.reset();
    m_state.reset();
    m_impl.reset();
    m_config.reset();
    m_tunPersist.reset();
}

void Client::start(const OptionList& opt, const IP::Addr& serverAddr) {
    // Only a successful start sets m_impl, so a start that failed earlier can be tried again.
    if (m_impl) return;  // one device per client
    m_halted = false;
    // Passed by reference so the catch below can close a descriptor that was opened but not yet
    // owned by a stream.
    int fd = -1;
    try {
        startDevice(opt, serverAddr, fd);
    } catch (const std::exception& e) {
        undoPartialStart(fd);
        stop();
        uint32_t code = kMacSetupFailed;
        // Example: an ExceptionCode with a defined code reports that code, and any other exception
        // reports 17.
        if (const auto* ec = dynamic_cast<const ExceptionCode*>(&e); ec && ec->code_defined())
            code = ec->code();
        m_parent.on_error(code, e.what(), true);
    }
}

void Client::startDevice(const OptionList& opt, const IP::Addr& serverAddr, int& fd) {
    if (m_config->long_term_persist) {
        HXLOG_INFO("TunPersist: long-term session scope");
        m_tunPersist = m_config->long_term_persist;
    } else {
        HXLOG_INFO("TunPersist: short-term connection scope");
        m_tunPersist.reset(new TunPersist(false, false, nullptr));
    }

    // A reused device skips on_before_setup, the share alias and the set-up, and keeps the saved
    // addresses.
    if (m_tunPersist->can_reuse(serverAddr, m_config->tun_prop, opt)) {
        m_state = m_tunPersist->saved_state;
        HXLOG_INFO("TunPersist: reused tun context");
    } else {
        HXLOG_INFO("TunPersist: new tun context");
        m_parent.on_before_setup();
        m_tunPersist->close();

        TunBuilderCapture::Ptr po(new TunBuilderCapture());
        TunProp::configure_builder(po.get(), m_state.get(), opt, m_config->tun_prop, serverAddr, false);
        // A capture without an MTU gets 1500.
        if (po->mtu == 0) po->mtu = 1500;
        HXLOG_INFO("CAPTURED OPTIONS: %s", po->to_string().c_str());

        if (m_config->setup_factory)
            m_tunSetup = m_config->setup_factory->new_setup_obj();
        else
            m_tunSetup.reset(new Setup());

        Setup::Config tsc;
        tsc.iface_name = m_state->iface_name;
        tsc.layer = m_config->tun_prop.layer;
        tsc.prefix_mode = false;

        // The alias is made before the device is opened, and its result does not stop the start.
        create_share_ip_alias(opt);

        std::ostringstream os;
        try {
            fd = m_tunSetup->establish(*po, &tsc, m_config->stop, os, std::string());
        } catch (...) {
            // The set-up's log is written even when establish throws, before the exception goes on
            // to start.
            HXLOG_INFO("%s", os.str().c_str());
            throw;
        }
        HXLOG_INFO("%s", os.str().c_str());

        auto obj = std::make_unique<ScopedAsioStream>(m_io, fd);
        // From here undoPartialStart must not close the descriptor, because the stream owns it.
        fd = -1;  // the stream owns it now
        m_state->iface_name = tsc.iface_name;
        m_state->prefix_mode = tsc.prefix_mode;

        if (m_tunPersist->save_state(std::move(obj), m_state))
            HXLOG_INFO("TunPersist: saving tun context: %s", m_tunPersist->options_text.c_str());
        m_tunPersist->set_destructor(m_tunSetup);
    }

    // keep_stream is true, so stopping TunIO releases the persisted stream instead of closing it.
    m_impl.reset(new Tun(m_state->iface_name, std::make_unique<TunWrapAsioStream>(m_tunPersist), true,
                         m_state->prefix_mode, this, m_config->frame, kReadFrameContext, m_config->stats));
    // With parallel_reads 8, eight reads stay outstanding, and each holder is reused for the next
    // read.
    if (m_config->parallel_reads > 0 && !m_impl->is_halted())
        for (int i = 0; i < m_config->parallel_reads; ++i) m_impl->queue_read(nullptr);

    m_parent.on_connected();
}

// Whatever of the device's system changes exists goes, also when the set-up
// was not yet handed to the persist object, and a descriptor nobody owns yet
// is closed.
void Client::undoPartialStart(int fd) {
    if (m_tunPersist) m_tunPersist->close();
    if (m_tunSetup) {
        std::ostringstream os;
        try {
            m_tunSetup->destroy(os);
        } catch (const std::exception& e) {
            os << "destroy exception: " << e.what() << std::endl;
        }
        const std::string text = os.str();
        if (!text.empty()) HXLOG_INFO("%s", text.c_str());
    }
    // fd is non-negative only between establish and the stream taking it over.
    if (fd >= 0) ::close(fd);
}

void Client::stop() {
    // Runs even on a halted client, since it clears whatever it undid, so a second stop (such as
    // the destructor's) does nothing more.
    run_undo_commands();
    if (m_halted) return;
    m_halted = true;
    if (m_impl && !m_impl->is_halted()) m_impl->stop();
    // A long-term persist object stays alive through the config's reference.
    m_tunPersist.reset();
}

bool Client::send(BufferAllocated& buf) {
    return m_impl ? m_impl->write(buf) : false;
}

std::string Client::tun_name() const {
    return m_impl ? m_impl->name() : "UNDEF_TUN";
}
std::string Client::vip4() const {
    return addrText(m_state->ipv4_address);
}
std::string Client::vip6() const {
    return addrText(m_state->ipv6_address);
}
std::string Client::vgw4() const {
    return addrText(m_state->ipv4_gateway);
}
std::string Client::vgw6() const {
    return addrText(m_state->ipv6_gateway);
}

// Every I/O error is passed on as fatal.
void Client::tun_error_handler(uint32_t code, const std::string& message) {
    m_parent.on_error(code, message, true);
}

bool Client::create_share_ip_alias(const OptionList& opt) {
    const Option* o = opt.get_last("share_params");
    // Without share_params there is no alias, no change to forwarding and no record.
    if (!o) {
        HXLOG_ERROR("opt get share_params failed");
        return false;
    }
    const std::string& iface = o->arg(1, kShareArgMax);
    const std::string& gatewayIp = o->arg(2, kShareArgMax);
    const std::string& deviceIp = o->arg(3, kShareArgMax);
    const std::string& mask = o->arg(4, kShareArgMax);
    HXLOG_INFO("create_share_ip_alias shareGatewayIp: %s shareDeviceIp %s shareSubnetMask %s",
               gatewayIp.c_str(), deviceIp.c_str(), mask.c_str());

    // The previous value is kept so the stop can put it back.
    std::string before;
    const bool known = hxplatform::sysctl::readString(kForwardingName, before);
    // Recorded before anything changes, so that a start after a crash can
    // put it back.
    ShareUndoRecord record{iface, gatewayIp, mask, m_forwardingBefore};
    // A value kept by an earlier start wins. Example: forwarding was "0", the first start set "1",
    // and a second start reads "1" but still records "0".
    if (!record.forwardingBefore && known) record.forwardingBefore = before;
    // A failed save is only logged, and the alias is still made.
    m_shareRecorded = record.save();
    if (!m_shareRecorded) HXLOG_ERROR("cannot keep the share undo record %s", ShareUndoRecord::path().c_str());

    const std::vector<std::string> alias = {"/sbin/ifconfig", iface, "alias", gatewayIp, "netmask", mask};
    HXLOG_INFO("run cmd: %s", joined(alias).c_str());
    HXLOG_INFO("run cmd ret :%d ", runAndWait(alias));

    const bool written = hxplatform::sysctl::writeString(kForwardingName, "1");
    // The old value is kept for the stop only when it was read, the write of "1" succeeded and no
    // older value is kept already.
    if (known && written && !m_forwardingBefore) m_forwardingBefore = before;
    HXLOG_INFO("run ip forwarding cmd result :%d ", written ? 0 : -1);

    // The removal mirrors the alias command with -alias and the same address and mask.
    m_undoCommands = {"/sbin/ifconfig", iface, "-alias", gatewayIp, "netmask", mask};
    HXLOG_INFO("prepaire remove cmd: %s", joined(m_undoCommands).c_str());
    return true;
}

void Client::run_undo_commands() {
    if (!m_undoCommands.empty()) {
        HXLOG_INFO("remove cmd ret :%d ", runAndWait(m_undoCommands));
        m_undoCommands.clear();
    }
    if (m_forwardingBefore) {
        const bool ok = hxplatform::sysctl::writeString(kForwardingName, *m_forwardingBefore);
        HXLOG_INFO("restore ip forwarding to %s: %s", m_forwardingBefore->c_str(), ok ? "ok" : "failed");
        m_forwardingBefore.reset();
    }
    // The record goes only after the alias and the forwarding were handled, so a crash before this
    // point still leaves it for the next start.
    if (m_shareRecorded) {
        ShareUndoRecord::forget();
        m_shareRecorded = false;
    }
}

bool restoreLeftSharing() {
    ShareUndoRecord left;
    if (!left.load()) return false;
    // The alias is removed only when the record names an interface, a gateway and a mask.
    if (left.namesAlias()) {
        const std::vector<std::string> remove = {"/sbin/ifconfig", left.iface,   "-alias",
                                                 left.gatewayIp,   "netmask", left.mask};
        const int result = runAndWait(remove);
        HXLOG_INFO("remove the share alias a previous run left: %s, ret:%d", joined(remove).c_str(), result);
    }
    if (left.forwardingBefore) {
        const bool ok = hxplatform::sysctl::writeString(kForwardingName, *left.forwardingBefore);
        HXLOG_INFO("restore the ip forwarding a previous run left to %s: %s", left.forwardingBefore->c_str(),
                   ok ? "ok" : "failed");
    }
    // The record is deleted even if the removal or the restore failed, and the result is true
    // whenever a record existed.
    ShareUndoRecord::forget();
    return true;
}

}  // namespace hxproxy::TunMac
