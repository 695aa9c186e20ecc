#pragma once
// The console's line-list records: a dedicated line with its relay nodes, and a node (also a
// corporate-network exit) on its own. Every field is read as text: a string unchanged, a number as its
// decimal text, a boolean as "true" or "false", anything else as the empty string.

#include <QJsonValue>
#include <memory>
#include <string>
#include <vector>

namespace hxapp {

struct LMAccNode {
    explicit LMAccNode(const QJsonValue& json = {});
    std::string id;
    std::string status;
    std::string expireAt;
    std::string remark;
    std::string publicIp;
    std::string imgicon;
};
// Nodes are shared between a list, a selection and the rows that show them.
using LMAccNodePtr = std::shared_ptr<const LMAccNode>;

struct LMLineModel {
    explicit LMLineModel(const QJsonValue& json = {});
    std::string name;
    std::vector<LMAccNodePtr> nodeList;
    std::string id;
    std::string status;
    std::string expireAt;
    std::string region;
    std::string imgIcon;
    std::string remark;
    bool isUnfold = false;
};

// The "list" array of a line-list answer's result (the answer's "data", or the result itself when it
// has a "list"); an empty list for anything else. Dedicated lines with nodes start unfolded.
std::vector<LMLineModel> parseDedicatedLines(const QJsonValue& result);
std::vector<LMAccNodePtr> parseNetworkNodes(const QJsonValue& result);

}  // namespace hxapp
