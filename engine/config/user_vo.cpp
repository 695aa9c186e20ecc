/*
 * Takes the login account from the document's client object.
 */
#include "engine/config/user_vo.h"

#include "engine/common/json_util.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

bool UserVO::parse(const rapidjson::Value& doc) {
    const rapidjson::Value* client = json::object(doc, "client");
    std::string username, password;
    // Both fields must be present. They are read into locals first, so a failed parse leaves the
    // stored name and password as they were.
    if (!client || !json::getString(client, "username", username) ||
        !json::getString(client, "password", password)) {
        return false;
    }
    m_username = std::move(username);
    m_password = std::move(password);
    HXLOG_INFO("username:%s", m_username.c_str());
    return true;
}

}  // namespace hxproxy
