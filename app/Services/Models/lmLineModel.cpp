/*
 * Turns line-list answers into dedicated lines or standalone nodes. Both parsers find the array
 * through listOf, then build one record per element. A line's nodes are made shared as they are
 * built, so they can be handed on without copying the records.
 */
#include "app/Services/Models/lmLineModel.h"

#include "app/Services/Models/jsonReader.h"

namespace hxapp {

namespace {

// Looks for "list" on the result itself first, and only looks inside "data" when that "list" is
// not an array and "data" is an object. For example, {"data":{"list":[…]}} yields the inner list,
// while {"list":5} with no object "data" yields an empty array.
QJsonArray listOf(const QJsonValue& result) {
    QJsonValue holder = result;
    if (!json::member(result, "list").isArray() && json::member(result, "data").isObject())
        holder = json::member(result, "data");
    QJsonValue list = json::member(holder, "list");
    return list.isArray() ? list.toArray() : QJsonArray();
}

}  // namespace

LMAccNode::LMAccNode(const QJsonValue& j)
    : id(json::text(j, "id")),
      status(json::text(j, "status")),
      expireAt(json::text(j, "expire_at")),
      remark(json::text(j, "remark")),
      publicIp(json::text(j, "public_ip")),
      imgicon(json::text(j, "imgicon")) {}

LMLineModel::LMLineModel(const QJsonValue& j)
    : name(json::text(j, "name")),
      id(json::text(j, "id")),
      status(json::text(j, "status")),
      expireAt(json::text(j, "expire_at")),
      region(json::text(j, "region")),
      imgIcon(json::text(j, "imgicon")),
      remark(json::text(j, "remark")) {
    // A missing or non-array "node_list" leaves nodeList empty instead of failing the line.
    QJsonValue nodes = json::member(j, "node_list");
    if (nodes.isArray())
        for (const QJsonValue& node : nodes.toArray()) nodeList.push_back(std::make_shared<LMAccNode>(node));
}

std::vector<LMLineModel> parseDedicatedLines(const QJsonValue& result) {
    std::vector<LMLineModel> lines;
    for (const QJsonValue& element : listOf(result)) {
        LMLineModel line(element);
        line.isUnfold = !line.nodeList.empty();
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<LMAccNodePtr> parseNetworkNodes(const QJsonValue& result) {
    std::vector<LMAccNodePtr> nodes;
    for (const QJsonValue& element : listOf(result)) nodes.push_back(std::make_shared<LMAccNode>(element));
    return nodes;
}

}  // namespace hxapp
