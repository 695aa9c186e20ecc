/*
 * Builds, for each game, a route table from the ping keys, where every address or prefix that
 * parses maps to the action "t" and the default action is empty. A flow's remote then matches when
 * its route lookup returns a non-empty action. Bad keys are logged and skipped, and any lookup
 * error counts as no match.
 */
#include "engine/client/gameServerTable.h"

#include <exception>

#include "engine/divert/routeManager.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

GameServerTable::GameServerTable(const std::vector<std::string>& keys) : m_routes(std::make_shared<RouteManager>()) {
    m_routes->setDefaultAction("");
    for (const std::string& key : keys) {
        try {
            m_routes->addRoute(key, "t");
        } catch (const std::exception& e) {
            HXLOG_ERROR("update route table failed, ip:%s, error:%s", key.c_str(), e.what());
        }
    }
}

GameServerTable::~GameServerTable() = default;

bool GameServerTable::contains(const EndPointAdapter& remote) const {
    try {
        // An empty action means the lookup fell through to the default, so the remote is not in
        // the table.
        return !m_routes->lookUpIpRoute(remote.getAddressString()).empty();
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace hxproxy
