// Where the flows' game traffic steers delay detection once a ping-traffic
// matcher recognises the game server in it. The sessions sit below the
// delay detection manager, so they reach it through the sink the engine
// client installs before a run creates its flows; a session takes the sink
// installed when it is created.
//
// Every call comes from a session's data path on the engine's loop. The
// sessions do not own the sink: the one installed lives as long as the
// process and is never uninstalled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace hxproxy {

class EndPointAdapter;

class PingTrafficSink {
public:
    virtual ~PingTrafficSink() = default;

    // Whether the flows of `gameId` count and match their ping traffic:
    // detection runs for the game and no Riot detector measures it.
    virtual bool acceptsPingTraffic(uint32_t gameId) const = 0;
    // A switch or game-server detection is under way: no match is asked for.
    virtual bool isDetecting() const = 0;
    // The traffic of a flow through `area` ("tunnel": the main area) matched
    // `server`. True when that starts an area switch or a game-server
    // detection, which runs later on `io`, after the data path returned; the
    // flow then counts the server afresh. `server` is not kept.
    virtual bool onGameServerMatched(boost::asio::io_context& io, std::string area,
                                     const std::shared_ptr<EndPointAdapter>& server) = 0;

    // The sink sessions take when they are created; nullptr before one is
    // installed, and the flows then leave their ping traffic alone. A slot:
    // the engine client's construction installs the delay detection manager.
    static PingTrafficSink* installed();
    static void install(PingTrafficSink* sink);
};

}  // namespace hxproxy
