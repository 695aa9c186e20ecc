// The game-server table of a game's tunnel selector: the addresses and
// prefixes of its "game_server_ping_ips", matched against a flow's remote.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace hxproxy {

class EndPointAdapter;
class RouteManager;

class GameServerTable {
public:
    explicit GameServerTable(const std::vector<std::string>& keys);
    ~GameServerTable();
    GameServerTable(const GameServerTable&) = delete;
    GameServerTable& operator=(const GameServerTable&) = delete;

    bool contains(const EndPointAdapter& remote) const;

private:
    std::shared_ptr<RouteManager> m_routes;
};

}  // namespace hxproxy
