/*
 * Builds the traffic-line configuration from its two nested objects through the lenient readers. A
 * missing nested object gives a member with every field at its default.
 */
#include "app/Services/Models/lmAccOtherInfo.h"

#include "app/Services/Models/jsonReader.h"

namespace hxapp {

using namespace json;

AccCn2ProxyInfo::AccCn2ProxyInfo(const QJsonValue& j)
    : port(int64Array(j, "port")), proxy_name(text(j, "proxy_name")) {}

AccCn2ConfigInfo::AccCn2ConfigInfo(const QJsonValue& j)
    : http_port(int64(j, "http_port")),
      http_path(text(j, "http_path")),
      threshold(int64(j, "threshold")),
      cn2_load_ip(textArray(j, "cn2_load_ip")),
      http_domain(text(j, "http_domain")),
      proxy_port_list(modelArray<AccCn2ProxyInfo>(j, "proxy_port_list")),
      cn2_down_ip(textArray(j, "cn2_down_ip")),
      cn2_bgp_ip(textArray(j, "cn2_bgp_ip")) {}

FiveTupleConfig::FiveTupleConfig(const QJsonValue& j)
    : exclusive_node_list(textArray(j, "exclusive_node_list")),
      node_list(textArray(j, "node_list")),
      status(int64(j, "status")) {}

LMAccOtherInfo::LMAccOtherInfo(const QJsonValue& j)
    : cn2_config(member(j, "cn2_config")), five_tuple_config(member(j, "five_tuple_config")) {}

}  // namespace hxapp
