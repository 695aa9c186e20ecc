/*
 * Keeps the control sessions by name and picks one for each new TCP, UDP or ICMP flow. The flow's
 * own session (named by its endpoint type) is asked first, then a fallback, then every registered
 * session in the map's order. The default session, named by m_tunnelType, is the usual fallback.
 * It alone receives heartbeat, tunnel and intermediary calls. When a session other than the
 * intended one makes a UDP or ICMP flow, standIn watches the intended session's login generation
 * and stops that flow's session once the intended one is back.
 */
#include "engine/control/controlSessionManager.h"

#include <boost/asio/io_context.hpp>

#include <utility>
#include <vector>

#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"
#include "engine/control/controlBase.h"
#include "engine/control/controlSession.h"
#include "engine/session/loginGeneration.h"
#include "engine/session/outputTransportBase.h"
#include "engine/session/session.h"

namespace hxproxy {

// A null session is ignored. A repeated name replaces the earlier entry without stopping it. The
// first non-empty name added while no default type is set becomes the default.
void ControlSessionManager::addControlSession(const std::string& name,
                                              const std::shared_ptr<ControlBase>& session) {
    if (!session) return;
    m_sessions[name] = session;
    if (m_tunnelType.empty() && !name.empty()) m_tunnelType = name;
}

// Hands the removed session to the caller, or null for an unknown name. m_tunnelType is not
// cleared, so removing the default leaves defaultSession() returning null.
std::shared_ptr<ControlBase> ControlSessionManager::removeControlSession(const std::string& name) {
    auto it = m_sessions.find(name);
    if (it == m_sessions.end()) return nullptr;
    auto session = std::move(it->second);
    m_sessions.erase(it);
    return session;
}

namespace {

// The flow is now asked of the session `name`; the type it had before is kept
// as the original one.
void switchEndPointType(EndPointAdapter& endpoint, const std::string& name) {
    // Only a real change is recorded. After two switches, say "game" to "a" to "b", the kept
    // original is "a".
    if (endpoint.getEndPointType() == name) return;
    endpoint.m_originalEndPointType = endpoint.getEndPointType();
    endpoint.setEndPointType(name);
}

}  // namespace

std::shared_ptr<ControlBase> ControlSessionManager::find(const std::string& name) const {
    auto it = m_sessions.find(name);
    return it == m_sessions.end() ? nullptr : it->second;
}

std::shared_ptr<ControlBase> ControlSessionManager::defaultSession() const {
    return find(m_tunnelType);
}

// Before each session is asked, dst is retyped to that session's name. So after a full failure,
// dst carries the last session's name. On success, `maker` receives the session that made the
// transport.
std::shared_ptr<OutputTransportBase> ControlSessionManager::walk(EndPointAdapter& dst,
                                                                 const EndPointAdapter& src,
                                                                 CreateTransport create, const char* kind,
                                                                 std::shared_ptr<ControlBase>* maker) {
    // A session may register or drop others while it is asked.
    std::vector<std::pair<std::string, std::shared_ptr<ControlBase>>> sessions(m_sessions.begin(),
                                                                               m_sessions.end());
    for (auto& [name, session] : sessions) {
        switchEndPointType(dst, name);
        if (auto transport = ((*session).*create)(dst, src)) {
            HXLOG_DEBUG("control session is nullptr, create %s %s session", name.c_str(), kind);
            if (maker) *maker = session;
            return transport;
        }
    }
    return nullptr;
}

// Returns the intended session only when another session made a non-null transport and the
// intended one exposes a login generation. Otherwise it returns null and nothing is watched.
std::shared_ptr<ControlBase> ControlSessionManager::standIn(const std::shared_ptr<ControlBase>& intended,
                                                           const std::shared_ptr<ControlBase>& maker,
                                                           const std::shared_ptr<OutputTransportBase>& transport) {
    if (!transport || !intended || maker == intended) return nullptr;
    const std::shared_ptr<LoginGeneration> logins = intended->loginGeneration();
    if (!logins) return nullptr;
    // It stands in only while the intended session is out of service: any
    // return (a token re-login the relay took too) ends it, so that the
    // game's next datagram opens a flow on the intended session.
    OutputTransportBase* raw = transport.get();
    // The transport is handed over as a weak reference, so the watch does not keep it alive. The
    // callback reaches the transport through the raw pointer and stops its session if one can
    // still be locked.
    logins->watchUntilBack(std::weak_ptr<const void>(transport), [raw] {
        if (std::shared_ptr<Session> session = raw->lockSession()) session->stop();
    });
    return intended;
}

// The order is: the flow's own session, then the fallback, then walk over all sessions. Example: a
// "cn2_download" flow with no own session goes to "local"; if "local" also yields nothing, every
// session is tried.
std::shared_ptr<OutputTransportBase> ControlSessionManager::createStreamOrDatagram(
    EndPointAdapter& dst, const EndPointAdapter& src, CreateTransport create, const char* kind,
    std::shared_ptr<ControlBase>* intended, std::shared_ptr<ControlBase>* maker) {
    const std::string flowType = dst.getEndPointType();
    std::shared_ptr<ControlBase> own = find(flowType);
    if (own) {
        if (auto transport = ((*own).*create)(dst, src)) {
            if (intended) *intended = own;
            if (maker) *maker = own;
            return transport;
        }
    } else {
        HXLOG_DEBUG("%s control session is nullptr, create %s session failed", flowType.c_str(), kind);
    }
    std::shared_ptr<OutputTransportBase> transport;
    // A cn2 download falls back to the direct path, never to the default relay.
    const std::string fallback = flowType == "cn2_download" ? std::string("local") : m_tunnelType;
    std::shared_ptr<ControlBase> fallbackSession = find(fallback);
    // `intended` is the own session even when it failed, so standIn can tell that a different
    // session made the flow.
    if (intended) *intended = own ? own : fallbackSession;
    if (fallbackSession) {
        switchEndPointType(dst, fallback);
        transport = ((*fallbackSession).*create)(dst, src);
        if (transport && maker) *maker = fallbackSession;
    }
    // Only reached when both the own session and the fallback produced nothing, including when no
    // fallback session exists.
    if (!transport) transport = walk(dst, src, create, kind, maker);
    HXLOG_DEBUG("%s control session is nullptr, create default %s session", flowType.c_str(), kind);
    return transport;
}

// dst is taken by value, so the "cdn" to "local" retyping and any later switches affect only this
// copy. Here only TCP flows get the retyping before lookup.
std::shared_ptr<OutputTransportBase> ControlSessionManager::createTcpSession(EndPointAdapter dst,
                                                                             EndPointAdapter src) {
    if (dst.getEndPointType() == "cdn") {
        HXLOG_DEBUG("%s cdn_type to local_type", dst.toString().c_str());
        dst.setEndPointType("local");
    }
    return createStreamOrDatagram(dst, src, &ControlBase::createTcpTransport, "tcp");
}

// `standsInFor` receives the intended session when the flow stands in for it, and null otherwise.
std::shared_ptr<OutputTransportBase> ControlSessionManager::createUdpSession(
    EndPointAdapter dst, EndPointAdapter src, std::shared_ptr<ControlBase>* standsInFor) {
    std::shared_ptr<ControlBase> intended, maker;
    auto transport = createStreamOrDatagram(dst, src, &ControlBase::createUdpTransport, "udp", &intended, &maker);
    auto standing = standIn(intended, maker, transport);
    if (standsInFor) *standsInFor = std::move(standing);
    return transport;
}

std::shared_ptr<OutputTransportBase> ControlSessionManager::createIcmpSession(
    EndPointAdapter dst, EndPointAdapter src, std::shared_ptr<ControlBase>* standsInFor) {
    // Cleared first, because the own-session success path returns without assigning it.
    if (standsInFor) standsInFor->reset();
    const std::string flowType = dst.getEndPointType();
    std::shared_ptr<ControlBase> own = find(flowType);
    if (own) {
        if (auto transport = own->createIcmpTransport(dst, src)) return transport;
    } else {
        HXLOG_DEBUG("%s control session is nullptr, create icmp session failed", flowType.c_str());
    }
    // Unlike TCP and UDP, ICMP has no "cn2_download" rule; its fallback is always the default
    // session.
    std::shared_ptr<ControlBase> fallback = defaultSession();
    const std::shared_ptr<ControlBase> intended = own ? own : fallback;
    if (fallback) {
        switchEndPointType(dst, m_tunnelType);
        auto transport = fallback->createIcmpTransport(dst, src);
        HXLOG_DEBUG("%s control session is nullptr, create default icmp session", flowType.c_str());
        if (transport) {
            auto standing = standIn(intended, fallback, transport);
            if (standsInFor) *standsInFor = std::move(standing);
            return transport;
        }
    }
    std::shared_ptr<ControlBase> maker;
    auto transport = walk(dst, src, &ControlBase::createIcmpTransport, "icmp", &maker);
    auto standing = standIn(intended, maker, transport);
    if (standsInFor) *standsInFor = std::move(standing);
    return transport;
}

// "cdn" maps to "local" only for TCP and UDP endpoints. An ICMP endpoint typed "cdn" is looked up
// under "cdn".
std::shared_ptr<ControlBase> ControlSessionManager::getControlSession(const EndPointAdapter& endpoint) const {
    std::string name = endpoint.getEndPointType();
    const uint8_t protocol = endpoint.getProtocol();
    if ((protocol == EndPointAdapter::kProtocolTcp || protocol == EndPointAdapter::kProtocolUdp) &&
        name == "cdn")
        name = "local";
    return find(name);
}

std::shared_ptr<ControlBase> ControlSessionManager::getConnectedControlSession(
    const EndPointAdapter& endpoint) const {
    auto session = getControlSession(endpoint);
    // A session that exists but is not connected counts as absent.
    return session && session->isConnected() ? session : nullptr;
}

void ControlSessionManager::setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) {
    // The manager keeps the intermediary itself and passes it to the default session only.
    MessagePost::setIntermediary(intermediary);
    auto session = defaultSession();
    if (!session) return;
    session->setIntermediary(intermediary);
}

// Each session is copied before stop() so that it stays alive for the whole call. The io_context
// reference is dropped before the map is cleared.
void ControlSessionManager::stop() {
    for (auto& [name, session] : m_sessions) {
        auto held = session;
        held->stop();
    }
    m_io.reset();
    m_sessions.clear();
}

// The default session is asked before the others. The loop then asks every registered session, the
// default included.
void ControlSessionManager::pause() {
    if (auto session = defaultSession()) session->pause();
    for (auto& [name, session] : m_sessions) session->pause();
}

void ControlSessionManager::resume() {
    if (auto session = defaultSession()) session->resume(std::string());
    for (auto& [name, session] : m_sessions) session->resume(std::string());
}

// Unlike pause and resume, the network type goes only to the registered sessions, with no separate
// default call.
void ControlSessionManager::setIs4G(bool is4G) {
    for (auto& [name, session] : m_sessions) session->setIs4G(is4G);
}

bool ControlSessionManager::isConnected(const std::string& name) const {
    auto it = m_sessions.find(name);
    return it != m_sessions.end() && it->second->isConnected();
}

void ControlSessionManager::updateHeartBeat() {
    if (auto session = defaultSession()) {
        session->updateHeartBeat();
    } else {
        HXLOG_ERROR("updateHeartBeat failed, tunnel type is nullptr");
    }
}

// Tunnel events concern only the default session. With no default registered, the event is logged
// and dropped.
void ControlSessionManager::tunConnected(const BufferPtr& buffer) {
    if (auto session = defaultSession()) {
        session->tunConnected(buffer);
    } else {
        HXLOG_ERROR("tunConnected failed, tunnel type is nullptr");
    }
}

void ControlSessionManager::tunError(const BufferPtr& buffer) {
    if (auto session = defaultSession()) {
        session->tunError(buffer);
    } else {
        HXLOG_ERROR("tunError failed, tunnel type is nullptr");
    }
}

// The buffer is moved into the default session; when there is none it is released here after the
// error log.
void ControlSessionManager::tunReceive(BufferPtr buffer) {
    if (auto session = defaultSession()) {
        session->tunReceive(std::move(buffer));
    } else {
        HXLOG_ERROR("tunReceive failed, tunnel type is nullptr");
    }
}

}  // namespace hxproxy
