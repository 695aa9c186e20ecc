#pragma once
// The account detail answer for the chosen line, with its protocol rules, accelerated object groups
// and link limits. Initialisers never fail: a missing key gives its empty value.

#include <QJsonValue>
#include <cstdint>
#include <string>
#include <vector>

namespace hxapp {

struct LMAcctProtocol {
    explicit LMAcctProtocol(const QJsonValue& json = {});
    std::string intercept_methods;
    std::string protoco;  // read from "protocol"
    std::int64_t value = 0;
};

struct LMAccelerateObjectGroup {
    explicit LMAccelerateObjectGroup(const QJsonValue& json = {});
    std::int64_t accelerate_object_no = 0;
    std::string zone_flag;
    std::string split_flow_flag;
    std::int64_t multilink = 0;
};

struct LMLinkConfig {
    explicit LMLinkConfig(const QJsonValue& json = {});
    std::string ipv4;
    std::int64_t up_limit = 0;
    std::int64_t down_limit = 0;
};

struct LMAccDetailModel {
    explicit LMAccDetailModel(const QJsonValue& json = {});
    std::int64_t app_no = 0;
    std::vector<std::string> process_name;
    std::string custom_config;
    std::int64_t game_acct_permission = 0;
    std::int64_t client_type = 0;
    std::string acct_flag;
    std::string split_flow_flag;
    std::string plat_type;
    std::vector<LMAcctProtocol> game_acct_protocol;
    std::vector<std::string> non_game_process_name;
    std::int64_t is_oversea_migration = 0;
    std::int64_t multi_link_num = 0;
    std::vector<LMAccelerateObjectGroup> accelerate_object_group;
    std::int64_t line_node_id = 0;
    LMLinkConfig link_config;
    bool enable_lwip = false;
};

}  // namespace hxapp
