#pragma once
// The split-flow configuration answer; `split_flow` is still encrypted (Base64 of AES-128-CBC).

#include <QJsonValue>
#include <cstdint>
#include <string>
#include <vector>

namespace hxapp {

struct LMSplitFlow {
    explicit LMSplitFlow(const QJsonValue& json = {});
    std::string conf_version;
    std::vector<std::string> geo_site_info;
    std::string split_flow;
    std::int64_t status = 0;
};

}  // namespace hxapp
