// Login data of the control-session variants that sign in without the
// user's password: with the node password (cn2, ha-proxy) or with the auth
// token (multi-area, multi-process). The area is always the node's.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/clientConfigure.h"
#include "engine/config/acc_vo.h"
#include "engine/config/config_manager_agg.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/control/controlSession.h"

namespace hxproxy::nodeLogin {

enum class Secret { nodePassword, authToken };

inline void fill(ControlSession& session, Secret secret, std::string& user, std::string& password,
                 uint16_t& loginType, std::string& area) {
    user = session.getUserName();
    auto acc = Singleton<ConfigManagerAgg>::instance()->getAccVO();
    if (secret == Secret::nodePassword) {
        password = Singleton<ClientConfigure>::instance()->m_nodePassword;
        if (acc) loginType = uint16_t(acc->getLoginType());
    } else {
        if (acc) password = acc->getAuthToken();
        loginType = ControlSession::kTokenLogin;
    }
    const auto node = session.getAreaNodeVO();
    area = node ? node->getArea() : std::string();
}

}  // namespace hxproxy::nodeLogin
