/*
 * Helpers for managers that accept local flows on a listener of their own. They open, query and
 * close a listener, and run a retry loop that puts a TCP listener and a UDP socket on the same
 * port. They read divert and runtime-operation JSON texts, and tear down sessions and timers. The
 * JSON readers answer 0, false or nothing when the text does not parse or its root is not an
 * object.
 */
#include "engine/session/flowListener.h"

#include <exception>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/json_util.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/inputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

using boost::asio::ip::tcp;

std::shared_ptr<tcp::acceptor> openFlowListener(boost::asio::io_context& io, const tcp::endpoint& endpoint,
                                                int backlog) {
    auto acceptor = std::make_shared<tcp::acceptor>(io);
    acceptor->open(endpoint.protocol());
    // A restart must not be refused by the last run's connections in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen(backlog);
    return acceptor;
}

uint16_t flowListenerPort(const std::shared_ptr<tcp::acceptor>& acceptor) {
    // Errors give 0 instead of throwing, so the port can be logged even after a failure.
    if (!acceptor || !acceptor->is_open()) return 0;
    boost::system::error_code error;
    const tcp::endpoint local = acceptor->local_endpoint(error);
    return error ? 0 : local.port();
}

void closeFlowListener(std::shared_ptr<tcp::acceptor>& acceptor) {
    if (!acceptor) return;
    boost::system::error_code ignored;
    // Close errors are ignored and the caller's pointer is reset, so a second call returns at
    // once.
    acceptor->close(ignored);
    acceptor.reset();
}

void openFlowListenerPair(bool systemPicks, std::shared_ptr<tcp::acceptor>& acceptor,
                          const std::function<void()>& openTcp, const std::function<void()>& openUdp,
                          UdpFailure onUdpFailure) {
    // Closed when the pair is open, or when the last pick failed too.
    std::vector<std::shared_ptr<tcp::acceptor>> setAside;
    // Runs only on the final failure; with keepListener, the listener from the last openTcp stays
    // in acceptor for the caller.
    auto udpFailed = [&] {
        if (onUdpFailure == UdpFailure::closeListener) closeFlowListener(acceptor);
    };
    // Each pass calls openTcp, which is expected to set acceptor to a new listener, then tries to
    // bind UDP on that listener's port.
    for (int pick = 1;; ++pick) {
        openTcp();
        try {
            openUdp();
            break;
        } catch (const boost::system::system_error& error) {
            // A retry happens only when the system picked the port, the UDP bind failed with
            // address_in_use, and fewer than kFlowPortPicks passes have run; with 8 picks, the
            // eighth such failure is rethrown.
            if (systemPicks && error.code() == boost::asio::error::address_in_use && pick < kFlowPortPicks) {
                HXLOG_WARN("udp port %d is taken, the listener picks another", int(flowListenerPort(acceptor)));
                // The listener on the taken port stays open in setAside, so the system cannot hand
                // the same port to the next openTcp.
                setAside.push_back(std::move(acceptor));
                continue;
            }
            udpFailed();
            throw;
        } catch (...) {
            udpFailed();
            throw;
        }
    }
    // Reached only after openUdp succeeded.
    for (auto& held : setAside) closeFlowListener(held);
}

uint32_t divertGameIdOf(const std::string& divertConfig) {
    rapidjson::Document doc;
    if (!json::parse(doc, divertConfig) || !doc.IsObject()) return 0;
    // The first key present decides, so a "game_id" that is present but not unsigned gives 0
    // without "gameid" being checked.
    for (const char* name : {"game_id", "gameid"}) {
        const rapidjson::Value* value = json::member(doc, name);
        if (!value) continue;
        if (value->IsUint()) return value->GetUint();
        // A 64-bit value keeps only its low 32 bits.
        if (value->IsUint64()) return static_cast<uint32_t>(value->GetUint64());
        return 0;
    }
    return 0;
}

bool asksToCloseIcmpSessions(const std::string& operations) {
    rapidjson::Document doc;
    if (!json::parse(doc, operations) || !doc.IsObject()) return false;
    const rapidjson::Value* close = json::member(doc, "closeAllIcmpSession");
    // Only a JSON boolean true counts; the string "true" or the number 1 does not.
    return close && close->IsBool() && close->GetBool();
}

void forEachAddedBlockRule(const std::string& operations,
                           const std::function<void(uint8_t protocol, uint16_t port)>& rule) {
    rapidjson::Document doc;
    if (!json::parse(doc, operations) || !doc.IsObject()) return;
    const rapidjson::Value* entries = json::array(doc, "operations");
    if (!entries) return;
    for (const rapidjson::Value& entry : entries->GetArray()) {
        // Entries whose type is not "divert", whose option is not "add" or whose outTag is not
        // "block" are passed over without an error log.
        if (!json::stringEquals(json::member(entry, "type"), "divert")) continue;
        const rapidjson::Value* value = json::object(entry, "value");
        std::string option;
        if (!json::getString(value, "option", option)) {
            HXLOG_ERROR("divert option do not have option");
            continue;
        }
        if (option != "add") {
            HXLOG_DEBUG("option is:%s", option.c_str());
            continue;
        }
        std::string outTag;
        if (!json::getString(value, "outTag", outTag)) {
            HXLOG_ERROR("do not have outtag");
            continue;
        }
        if (outTag != "block") continue;
        uint64_t protocol = 0;
        if (!json::getUint64(value, "protocol", protocol)) {
            HXLOG_ERROR("do not have protocol");
            continue;
        }
        uint64_t destPort = 0;
        const uint16_t port =
            json::getUint64(value, "destPort", destPort) ? static_cast<uint16_t>(destPort) : 0;
        rule(static_cast<uint8_t>(protocol), port);
    }
}

bool replacesNameAnswers(const std::string& operations) {
    rapidjson::Document doc;
    if (!json::parse(doc, operations) || !doc.IsObject()) return false;
    const rapidjson::Value* entries = json::array(doc, "operations");
    if (!entries) return false;
    for (const rapidjson::Value& entry : entries->GetArray()) {
        if (!json::stringEquals(json::member(entry, "type"), "divert")) continue;
        std::string option;
        // The first "divert" entry with option "host" answers true; other options and types are
        // passed over.
        if (json::getString(json::object(entry, "value"), "option", option) && option == "host") return true;
    }
    return false;
}

std::optional<EndPointAdapter> sessionRemoteOf(const Session& session) {
    try {
        // Any std::exception thrown by getRemoteEndpoint becomes an empty optional.
        return session.getRemoteEndpoint();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void releaseFlowSession(const std::shared_ptr<Session>& session, const char* kind) {
    if (!session) return;
    try {
        // A stopped session keeps its transports open: close them here.
        if (std::shared_ptr<InputTransportBase> input = session->getInput()) input->close();
        session->close();
        // The first step that throws skips the rest; the error is logged with kind and not
        // rethrown.
        session->release();
    } catch (const std::exception& error) {
        HXLOG_ERROR("%s session release failed:%s", kind, error.what());
    }
}

void stopFlowTimers(std::initializer_list<std::shared_ptr<AsioTimer>*> timers) {
    for (std::shared_ptr<AsioTimer>* timer : timers) {
        // Null entries are skipped; each caller's pointer is reset, so a repeated call for the
        // same timers does nothing.
        if (!*timer) continue;
        (*timer)->setStopped(true);
        (*timer)->cancel();
        timer->reset();
    }
}

}  // namespace hxproxy
