// The account name and password the control channel logs in with.
#pragma once

#include <rapidjson/fwd.h>

#include <string>

namespace hxproxy {

class UserVO {
public:
    bool parse(const rapidjson::Value& doc);
    std::string getUsername() const { return m_username; }
    std::string getPassword() const { return m_password; }

private:
    std::string m_username;
    std::string m_password;
};

}  // namespace hxproxy
