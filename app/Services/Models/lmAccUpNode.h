#pragma once
// One path node of the up-node answers, with the hops of its path.

#include <QJsonValue>
#include <cstdint>
#include <string>
#include <vector>

namespace hxapp {

struct LMAccPath {
    explicit LMAccPath(const QJsonValue& json = {});
    std::string ip;
    std::vector<std::int64_t> tcp_port;
    std::vector<std::int64_t> udp_port;
};

struct LMAccUpNode {
    explicit LMAccUpNode(const QJsonValue& json = {});
    std::int64_t id = 0;
    std::string publicip;
    std::int64_t udping_port = 0;
    std::string support_protocol;
    std::int64_t delay = 0;
    std::vector<std::int64_t> des;
    std::vector<LMAccPath> path;
    std::int64_t up_limit = 0;
    std::int64_t down_limit = 0;
};

}  // namespace hxapp
