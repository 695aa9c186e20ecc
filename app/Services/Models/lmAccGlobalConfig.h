#pragma once
// The initial configuration answer: a list of extra attributes (key, value and where they apply).

#include <QJsonValue>
#include <string>
#include <vector>

namespace hxapp {

struct LMAccGlobalExtraAttr {
    explicit LMAccGlobalExtraAttr(const QJsonValue& json = {});
    std::string key;
    std::string client_version;
    std::string name;
    std::string value;
    std::string desc;
    std::string client_channel;
};

struct LMAccGlobalConfig {
    explicit LMAccGlobalConfig(const QJsonValue& json = {});
    std::vector<LMAccGlobalExtraAttr> global_extra_attr;
};

}  // namespace hxapp
