/*
 * Builds the account detail model and its nested protocol, object-group and link models from JSON
 * through the lenient readers. Each field gets its empty value when its key is missing or holds
 * the wrong type.
 */
#include "app/Services/Models/lmAccDetailModel.h"

#include "app/Services/Models/jsonReader.h"

namespace hxapp {

using namespace json;

LMAcctProtocol::LMAcctProtocol(const QJsonValue& j)
    : intercept_methods(text(j, "intercept_methods")),
      protoco(text(j, "protocol")),
      value(int64(j, "value")) {}

LMAccelerateObjectGroup::LMAccelerateObjectGroup(const QJsonValue& j)
    : accelerate_object_no(int64(j, "accelerate_object_no")),
      zone_flag(text(j, "zone_flag")),
      split_flow_flag(text(j, "split_flow_flag")),
      multilink(int64(j, "multilink")) {}

LMLinkConfig::LMLinkConfig(const QJsonValue& j)
    : ipv4(text(j, "ipv4")), up_limit(int64(j, "up_limit")), down_limit(int64(j, "down_limit")) {}

LMAccDetailModel::LMAccDetailModel(const QJsonValue& j)
    : app_no(int64(j, "app_no")),
      process_name(textArray(j, "process_name")),
      custom_config(text(j, "custom_config")),
      game_acct_permission(int64(j, "game_acct_permission")),
      client_type(int64(j, "client_type")),
      acct_flag(text(j, "acct_flag")),
      split_flow_flag(text(j, "split_flow_flag")),
      plat_type(text(j, "plat_type")),
      game_acct_protocol(modelArray<LMAcctProtocol>(j, "game_acct_protocol")),
      non_game_process_name(textArray(j, "non_game_process_name")),
      is_oversea_migration(int64(j, "is_oversea_migration")),
      multi_link_num(int64(j, "multi_link_num")),
      accelerate_object_group(modelArray<LMAccelerateObjectGroup>(j, "accelerate_object_group")),
      line_node_id(int64(j, "line_node_id")),
      link_config(member(j, "link_config")),
      enable_lwip(boolean(j, "enable_lwip")) {}

}  // namespace hxapp
