/*
 * Builds the up-node records from a JSON value, one field per key through the json readers; the
 * "path" key is read by modelArray into LMAccPath values, so a node holds its hops by value.
 */
#include "app/Services/Models/lmAccUpNode.h"

#include "app/Services/Models/jsonReader.h"

namespace hxapp {

using namespace json;

LMAccPath::LMAccPath(const QJsonValue& j)
    : ip(text(j, "ip")), tcp_port(int64Array(j, "tcp_port")), udp_port(int64Array(j, "udp_port")) {}

LMAccUpNode::LMAccUpNode(const QJsonValue& j)
    : id(int64(j, "id")),
      publicip(text(j, "publicip")),
      udping_port(int64(j, "udping_port")),
      support_protocol(text(j, "support_protocol")),
      delay(int64(j, "delay")),
      des(int64Array(j, "des")),
      path(modelArray<LMAccPath>(j, "path")),
      up_limit(int64(j, "up_limit")),
      down_limit(int64(j, "down_limit")) {}

}  // namespace hxapp
