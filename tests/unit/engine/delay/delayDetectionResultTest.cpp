// The final result document: sections, renumbered gateway results, texts
// that are not objects or not JSON, link descriptions and their quality
// figures, byte-ordered keys and the float form.
#include <gtest/gtest.h>

#include "engine/config/game/node/origin/link_info.h"
#include "engine/config/game/node/origin/link_quality.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/config/game/node/origin/node_vo.h"
#include "engine/delay/delayDetectionResult.h"

namespace {

using hxproxy::DelayDetectionResult;
using hxproxy::LinkInfo;
using hxproxy::LinkQuality;
using hxproxy::MultiLinkVO;
using hxproxy::NodeVO;

// Builds a link whose nodes are one NodeVO per hop, each on port 9950; the first constructor
// argument is the first hop, or an empty string when there are no hops.
std::shared_ptr<LinkInfo> link(std::vector<std::string> hops, std::shared_ptr<LinkQuality> quality) {
    std::list<std::shared_ptr<NodeVO>> nodes;
    for (const auto& hop : hops) nodes.push_back(std::make_shared<NodeVO>(hop, NodeVO::PortSet{9950}));
    return std::make_shared<LinkInfo>(hops.empty() ? "" : hops.front(), nodes, quality);
}

// Takes the area first, but MultiLinkVO receives the links first and the area second.
std::shared_ptr<MultiLinkVO> description(const std::string& area,
                                         std::vector<std::shared_ptr<LinkInfo>> links) {
    return std::make_shared<MultiLinkVO>(links, area);
}

TEST(DelayDetectionResultTest, NothingStored) {
    DelayDetectionResult result;
    // Even with no stored text, build still emits the client_delay array holding one empty object.
    EXPECT_EQ(result.build(false, false), R"({"client_delay":[{}]})");
}

TEST(DelayDetectionResultTest, SectionsKeysAndRenumberedGateways) {
    DelayDetectionResult result;
    // In the expected output, the unparsable "{broken" and the array "[1]" are dropped, and the
    // two kept gateway objects are renumbered by kept position: index 5 becomes 0 and 7 becomes 1.
    // Their keys come out in byte order: a, b, index.
    result.gateway = {"{broken", R"({"index":5,"b":1,"a":2})", "[1]", R"({"index":7})"};
    result.publics = {"not json", R"({"ip":"198.51.100.1"})"};
    result.directGameServer = {R"({"g":1})"};
    result.directRiot = {"3"};  // holds a text, so it stands for the game server, and has no object
    result.tunnelEntry = {R"({"z":1,"from":"no-multi"})"};
    // The "[]" exit and the "null" detection point are not objects, so neither appears. The bypass
    // section still carries multi_hop:true, and the tunnel section carries multi_hop:false,
    // matching the (false, true) arguments.
    result.tunnelExit = {"[]"};
    result.bypassDetectionPoint = {"null"};
    EXPECT_EQ(result.build(false, true),
              R"({"client_delay":[{"bypass":{"multi_hop":true},"direct":{"gateway":[{"a":2,"b":1,"index":0},)"
              R"({"index":1}],"publics":[{"ip":"198.51.100.1"}]},)"
              R"("tunnel":{"entry_node":[{"from":"no-multi","z":1}],"multi_hop":false}}]})");
    // Building consumes the stored texts, so a second build returns the form that has nothing
    // stored.
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(result.build(false, false), R"({"client_delay":[{}]})");
}

TEST(DelayDetectionResultTest, OnlyNonObjectsLeaveNoDirectSection) {
    DelayDetectionResult result;
    result.gateway = {"1", "\"x\""};
    result.directDetectionPoint = {"[]"};
    // Only non-object texts are stored, so no direct key is written at all.
    EXPECT_EQ(result.build(false, false), R"({"client_delay":[{}]})");
}

TEST(DelayDetectionResultTest, InvalidUtf8IsReplacedNotThrown) {
    DelayDetectionResult result;
    result.tunnelDetectionPoint = {"{\"area\":\"hk\"}"};
    // The parser accepts what a detector could never write; serialising must not throw.
    result.tunnelEntry = {std::string("{\"area\":\"") + "\xff\xfe" + "\"}"};
    std::string text;
    // Only the valid detection point is checked afterwards; the text produced for the invalid
    // entry is not asserted.
    EXPECT_NO_THROW(text = result.build(true, false));
    EXPECT_NE(text.find("\"detection_point\":[{\"area\":\"hk\"}]"), std::string::npos) << text;
}

TEST(DelayDetectionResultTest, LinkInformationOfMatchingAreas) {
    DelayDetectionResult result;
    auto quality =
        std::make_shared<LinkQuality>(12, 3, "fast", std::vector<float>{0.1f, 12.0f}, std::vector<float>{},
                                      std::vector<float>{2.5f}, std::vector<bool>{true, false});
    auto a = description("A", {link({"198.51.100.1", "198.51.100.2"}, quality), link({}, nullptr)});
    auto b = description("B", {});
    // Only area A has a bypass counterpart, so B is left out. Each kept entry keeps its position
    // in this list as its index (0 and 2) rather than being renumbered. The link built with no
    // hops and no quality serialises as {}.
    result.tunnelLinkInfos = {a, b, a};
    // A quality built from one value shows delay 4, an empty eval_mode and score 0.
    result.bypassLinkInfos = {description("A", {link({"198.51.100.3"}, std::make_shared<LinkQuality>(4))})};
    result.tunnelExit = {R"({"e":1})"};
    const std::string text = result.build(true, false);
    const std::string links =
        R"([{"ip":["198.51.100.1","198.51.100.2"],"quality":{"compute_max_delay":[0.10000000149011612,12.0],)"
        R"("delay":12,"eval_mode":"fast","is_pl":[true,false],"jitter":[2.5],"score":3}},{}])";
    EXPECT_EQ(text, R"({"client_delay":[{"link_info":{"bypass_link_infos":[{"area":"A","index":0,"links":[)"
                    R"({"ip":["198.51.100.3"],"quality":{"delay":4,"eval_mode":"","score":0}}]}],)"
                    R"("tunnel_link_infos":[{"area":"A","index":0,"links":)" +
                        links + R"(},{"area":"A","index":2,"links":)" + links +
                        R"(}]},"tunnel":{"exit_node":[{"e":1}],"multi_hop":true}}]})");
    // Both link lists are cleared by build, just as the texts are.
    EXPECT_TRUE(result.tunnelLinkInfos.empty());
    EXPECT_TRUE(result.bypassLinkInfos.empty());
}

TEST(DelayDetectionResultTest, LinkInformationNeedsBothPaths) {
    DelayDetectionResult result;
    result.tunnelLinkInfos = {description("A", {})};
    // With no bypass list there is no link_info key, yet the tunnel list is still cleared.
    EXPECT_EQ(result.build(false, false), R"({"client_delay":[{}]})");
    EXPECT_TRUE(result.tunnelLinkInfos.empty());
    result.tunnelLinkInfos = {description("B", {})};
    result.bypassLinkInfos = {description("A", {})};
    // The link_info section appears because a bypass list exists, but its tunnel list is empty
    // since area B matches no bypass area.
    EXPECT_EQ(result.build(false, false),
              R"({"client_delay":[{"link_info":{"bypass_link_infos":[{"area":"A","index":0,"links":[]}],)"
              R"("tunnel_link_infos":[]}}]})");
}

}  // namespace
