// The per-game registry of control objects under their tunnel-type names;
// the engine reaches a game's control sessions only through it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "engine/common/buffer.h"
#include "engine/session/messagePost.h"

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class ControlBase;
class EndPointAdapter;
class OutputTransportBase;

class ControlSessionManager : public MessagePost {
public:
    explicit ControlSessionManager(uint32_t gameId) : m_gameId(gameId) {}

    void setIoContext(boost::shared_ptr<boost::asio::io_context> io) { m_io = std::move(io); }
    const boost::shared_ptr<boost::asio::io_context>& getIoContext() const { return m_io; }
    void addControlSession(const std::string& name, const std::shared_ptr<ControlBase>& session);
    // Unregisters without stopping: for sessions other managers share.
    std::shared_ptr<ControlBase> removeControlSession(const std::string& name);
    void stop();
    void pause();
    void resume();
    void setIs4G(bool is4G);
    bool isConnected(const std::string& name) const;
    void updateHeartBeat();
    void tunConnected(const BufferPtr& buffer);
    void tunError(const BufferPtr& buffer);
    void tunReceive(BufferPtr buffer);
    void onLocalModeStart(boost::shared_ptr<boost::asio::io_context> io) { (void)io; }

    // The output of a new flow: the session named by the flow's end-point
    // type, else the fall-backs ("local" for a cn2 download, the default
    // session otherwise), else every session in name order. The endpoint
    // handed on carries the name of the session asked. Empty when none
    // made one. A datagram output another session made while the flow's
    // own was out of service stands in until that one is back; `standsInFor`
    // (when given) then learns the session it stands in for.
    std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter dst, EndPointAdapter src);
    std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter dst, EndPointAdapter src,
                                                          std::shared_ptr<ControlBase>* standsInFor = nullptr);
    std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter dst, EndPointAdapter src,
                                                           std::shared_ptr<ControlBase>* standsInFor = nullptr);
    // The session registered under the flow's end-point type, connected or
    // not; a "cdn" TCP or UDP flow looks up "local".
    std::shared_ptr<ControlBase> getControlSession(const EndPointAdapter& endpoint) const;
    // The same, when it is connected.
    std::shared_ptr<ControlBase> getConnectedControlSession(const EndPointAdapter& endpoint) const;
    // Kept here and handed to the default session only.
    void setIntermediary(const std::shared_ptr<IntermediaryBase>& intermediary) override;

    uint32_t getGameId() const { return m_gameId; }
    std::string getTunnelType() const { return m_tunnelType; }
    std::map<std::string, std::shared_ptr<ControlBase>> getSessions() const { return m_sessions; }

private:
    using CreateTransport = std::shared_ptr<OutputTransportBase> (ControlBase::*)(EndPointAdapter,
                                                                                  EndPointAdapter);

    std::shared_ptr<ControlBase> defaultSession() const;
    std::shared_ptr<ControlBase> find(const std::string& name) const;
    // `intended` (when given) learns the session the flow was meant for:
    // its own, else the fall-back; `maker` the one that made the transport.
    std::shared_ptr<OutputTransportBase> createStreamOrDatagram(EndPointAdapter& dst,
                                                                const EndPointAdapter& src,
                                                                CreateTransport create, const char* kind,
                                                                std::shared_ptr<ControlBase>* intended = nullptr,
                                                                std::shared_ptr<ControlBase>* maker = nullptr);
    // Asks every session in name order; the first transport wins.
    std::shared_ptr<OutputTransportBase> walk(EndPointAdapter& dst, const EndPointAdapter& src,
                                              CreateTransport create, const char* kind,
                                              std::shared_ptr<ControlBase>* maker = nullptr);
    // A datagram flow that another session took because the one it was
    // meant for could not (its relay login lost): that session's next return
    // to service, an accepted token re-login included, ends the flow, so that
    // its next datagram goes the way it was meant to instead of staying on
    // the stand-in (a direct path) for good. Returns `intended` when the
    // flow stands in for it.
    static std::shared_ptr<ControlBase> standIn(const std::shared_ptr<ControlBase>& intended, const std::shared_ptr<ControlBase>& maker,
                        const std::shared_ptr<OutputTransportBase>& transport);

    uint32_t m_gameId;
    // The first non-empty name registered; never cleared.
    std::string m_tunnelType;
    std::map<std::string, std::shared_ptr<ControlBase>> m_sessions;
    boost::shared_ptr<boost::asio::io_context> m_io;
};

}  // namespace hxproxy
