/*
 * Each model's constructor takes a JSON value that defaults to empty, so every struct can also be
 * built with all fields empty.
 */
#pragma once
// The traffic-line configuration answer: the cn2 line settings and the five-tuple node lists.

#include <QJsonValue>
#include <cstdint>
#include <string>
#include <vector>

namespace hxapp {

struct AccCn2ProxyInfo {
    explicit AccCn2ProxyInfo(const QJsonValue& json = {});
    std::vector<std::int64_t> port;
    std::string proxy_name;
};

// The cn2 line settings: three IP lists, the parts of an HTTP endpoint, a threshold, and a list of
// proxies that each carry their ports.
struct AccCn2ConfigInfo {
    explicit AccCn2ConfigInfo(const QJsonValue& json = {});
    std::int64_t http_port = 0;
    std::string http_path;
    std::int64_t threshold = 0;
    std::vector<std::string> cn2_load_ip;
    std::string http_domain;
    std::vector<AccCn2ProxyInfo> proxy_port_list;
    std::vector<std::string> cn2_down_ip;
    std::vector<std::string> cn2_bgp_ip;
};

struct FiveTupleConfig {
    explicit FiveTupleConfig(const QJsonValue& json = {});
    std::vector<std::string> exclusive_node_list;
    std::vector<std::string> node_list;
    // Starts at 0, which is also the value given when the key is missing.
    std::int64_t status = 0;
};

struct LMAccOtherInfo {
    explicit LMAccOtherInfo(const QJsonValue& json = {});
    AccCn2ConfigInfo cn2_config;
    FiveTupleConfig five_tuple_config;
};

}  // namespace hxapp
