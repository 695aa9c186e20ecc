// The "delay_detection" section and the runtime bypass configuration: their
// defaults, limits and filters, and documents that are not what they claim.
#include <gtest/gtest.h>

#include "engine/config/config_manager_agg.h"
#include "engine/config/game/node/origin/area_node_vo.h"
#include "engine/config/game/node/origin/multi_link_vo.h"
#include "engine/delay/delayDetectionConf.h"
#include "engine/delay/gameCustomConf.h"
#include "tests/support/startDocument.h"

namespace {

using hxproxy::DelayDetectionConf;
using hxproxy::GameCustomConf;

// Wraps the section under a "delay_detection" key and expects the parse to succeed. The conf is
// returned even when it fails, so the failed expectation shows which section caused it.
DelayDetectionConf parsed(const std::string& section) {
    DelayDetectionConf conf;
    EXPECT_TRUE(conf.parse(R"({"delay_detection":)" + section + "}")) << section;
    return conf;
}

// An empty text, non-JSON, a document without the key, and a section that is an array or a number
// each make parse return false and leave isValid false.
TEST(DelayDetectionConfTest, DocumentsWithoutTheSectionFail) {
    for (const std::string text :
         {"", "not json", "{}", R"({"delay_detection":[]})", R"({"delay_detection":3})"}) {
        DelayDetectionConf conf;
        EXPECT_FALSE(conf.parse(text)) << text;
        EXPECT_FALSE(conf.isValid());
    }
    // A UTF-8 byte order mark before the JSON is accepted, and enable is read from the document
    // behind it.
    DelayDetectionConf withBom;
    EXPECT_TRUE(withBom.parse("\xEF\xBB\xBF{\"delay_detection\":{\"enable\":true}}"));
    EXPECT_TRUE(withBom.isEnable());
    EXPECT_TRUE(withBom.isValid());
}

TEST(DelayDetectionConfTest, NumbersKeepTheirDefaultsBelowTheirLimits) {
    struct Case {
        std::string section;
        uint32_t interval, reportTime, cacheExpire, singleSize, expire;
    };
    // Traced through the cases: interval 1000 keeps 1500, while 1501 is taken. Report time 1 keeps
    // 3, while 4 is taken. Cache expire 100 becomes 1800 rather than the default 10800. Interval
    // -1 reads as 0xFFFFFFFF. Interval as the string "3000" is ignored. Zero single_size and
    // expire keep 512 and 10800, while 64 and 60 are taken.
    const Case cases[] = {
        {"{}", 1500, 3, 10800, 512, 10800},
        {R"({"interval":1000,"real_time_report_time":3,"cache_expire":100})", 1500, 3, 1800, 512, 10800},
        {R"({"interval":1500,"real_time_report_time":1,"cache_expire":1800})", 1500, 3, 1800, 512, 10800},
        {R"({"interval":1501,"real_time_report_time":4,"cache_expire":3600})", 1501, 4, 3600, 512, 10800},
        {R"({"interval":-1,"output_file":{"single_size":0,"expire":0}})", 0xFFFFFFFFu, 3, 10800, 512, 10800},
        {R"({"interval":"3000","output_file":{"single_size":64,"expire":60,"storage_path":"/x"}})", 1500, 3,
         10800, 64, 60},
    };
    for (const auto& c : cases) {
        const auto conf = parsed(c.section);
        EXPECT_EQ(conf.getInterval(), c.interval) << c.section;
        EXPECT_EQ(conf.getRealTimeReportTime(), c.reportTime) << c.section;
        EXPECT_EQ(conf.getCacheExpire(), c.cacheExpire) << c.section;
        EXPECT_EQ(conf.getOutputFileConf().singleSize, c.singleSize) << c.section;
        EXPECT_EQ(conf.getOutputFileConf().expire, c.expire) << c.section;
    }
}

// The detectors take the interval as its low 32 bits: the floor is judged on
// those, so that no 64-bit value turns into a pause of a few milliseconds.
TEST(DelayDetectionConfTest, AnIntervalBeyond32BitsKeepsTheFloorOfItsLowBits) {
    struct Case {
        const char* value;
        uint32_t interval;
    };
    const Case cases[] = {
        {"4294967296", 1500},   // 2^32: low bits 0
        {"4294968796", 1500},   // 2^32 + 1500
        {"4294968797", 1501},   // 2^32 + 1501
        {"-4294967296", 1500},  // -2^32: low bits 0
        {"-4294965796", 1500},  // -2^32 + 1500
        {"-1", 0xFFFFFFFFu},    // low bits above the floor: taken
        {"9223372036854775807", 0xFFFFFFFFu},
    };
    // Each value is spliced into the JSON text as a bare number, so the parser sees values that do
    // not fit 32 bits, and negative ones, as they stand.
    for (const auto& c : cases) {
        const auto conf = parsed(std::string(R"({"interval":)") + c.value + "}");
        EXPECT_EQ(conf.getInterval(), c.interval) << c.value;
    }
}

TEST(DelayDetectionConfTest, PublicServersAndAreas) {
    const auto conf = parsed(R"({"public_server":[{"ip":"198.51.100.1"}, 7, {"ip":5},
        {"ip":"198.51.100.2","port":443,"protocol":"tcp"}],
      "area":["x", {"tag":"hk","detection_ip":["10.0.0.5","192.168.1.1","172.20.1.1","127.0.0.1","0.0.0.0",
                                              "100.1.2.3",5,"::1","example.com","1.2.3"]},
             {"tag":"sg","detection_ip":["172.32.0.1","172.15.255.255"],"threshold":7},
             {"tag":"sg","detection_ip":["198.51.100.9"]},
             {"tag":"jp","detection_ip":[]}, {"tag":"us"}, {"detection_ip":["198.51.100.8"]}]})");
    const auto servers = conf.getPublicServers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].ip, "198.51.100.1");
    EXPECT_EQ(servers[0].port, 0);
    EXPECT_EQ(servers[0].protocol, "icmp");
    EXPECT_EQ(servers[1].port, 443);
    EXPECT_EQ(servers[1].protocol, "tcp");

    EXPECT_EQ(conf.getAreaCount(), 3u);
    ASSERT_TRUE(conf.hasArea("hk"));
    EXPECT_EQ(conf.getArea("hk").detectionIps, std::vector<std::string>{"100.1.2.3"});
    EXPECT_EQ(conf.getArea("hk").threshold, 1048576u);
    ASSERT_TRUE(conf.hasArea("sg"));
    EXPECT_EQ(conf.getArea("sg").detectionIps, (std::vector<std::string>{"172.32.0.1", "172.15.255.255"}));
    EXPECT_EQ(conf.getArea("sg").threshold, 7u);
    EXPECT_FALSE(conf.hasArea("jp"));
    ASSERT_TRUE(conf.hasArea("us"));
    EXPECT_TRUE(conf.getArea("us").detectionIps.empty());
}

TEST(DelayDetectionConfTest, AnAreaKeepsItsLastDetectionIp) {
    auto conf =
        parsed(R"({"area":[{"tag":"hk","detection_ip":["198.51.100.1","198.51.100.2","198.51.100.1"]}]})");
    EXPECT_TRUE(conf.eraseDetectionIp("hk", "198.51.100.1"));
    EXPECT_EQ(conf.getArea("hk").detectionIps, (std::vector<std::string>{"198.51.100.2", "198.51.100.1"}));
    EXPECT_FALSE(conf.eraseDetectionIp("hk", "198.51.100.9"));
    EXPECT_FALSE(conf.eraseDetectionIp("nowhere", "198.51.100.2"));
    EXPECT_FALSE(conf.hasArea("nowhere"));
    EXPECT_TRUE(conf.eraseDetectionIp("hk", "198.51.100.2"));
    EXPECT_EQ(conf.getArea("hk").detectionIps, std::vector<std::string>{"198.51.100.1"});
    EXPECT_FALSE(conf.eraseDetectionIp("hk", "198.51.100.1")) << "the last one stays";
    EXPECT_EQ(conf.getArea("hk").detectionIps, std::vector<std::string>{"198.51.100.1"});
}

TEST(DelayDetectionConfTest, OutputGroup) {
    struct Case {
        std::string output;
        bool present;
        uint32_t threshold;
    };
    // A file.lumora object needs both filename and temp_filename to count as present. Threshold
    // 1048576 is kept, while 1000 or no threshold gives 2097152. A missing temp_filename, an
    // array, or a non-object file leaves present false and threshold 0.
    const Case cases[] = {
        {R"({"file":{"lumora":{"filename":"a","temp_filename":"b","threshold":1048576}}})", true, 1048576},
        {R"({"file":{"lumora":{"filename":"a","temp_filename":"b","threshold":1000}}})", true, 2097152},
        {R"({"file":{"lumora":{"filename":"a","temp_filename":"b"}}})", true, 2097152},
        {R"({"file":{"lumora":{"filename":"a"}}})", false, 0},
        {R"({"file":{"lumora":[]}})", false, 0},
        {R"({"file":1})", false, 0},
    };
    for (const auto& c : cases) {
        const auto conf = parsed(R"({"output":)" + c.output + "}");
        EXPECT_EQ(conf.getOutputConf().present, c.present) << c.output;
        EXPECT_EQ(conf.getOutputConf().threshold, c.threshold) << c.output;
    }
}

// --- the runtime bypass configuration --------------------------------------------

constexpr uint32_t kGame = 7;

// A multi-link payload with a server, a delay and two path entries. It carries no area field, so
// any area read back from it comes from elsewhere.
const char* kLink = R"({"server":"198.51.100.20","delay":12,
    "path":[{"ip":"198.51.100.20","tcp_port":[9950]},{"ip":"198.51.100.21","tcp_port":[9950]}]})";

// SetUp loads the start document for kGame into the ConfigManagerAgg singleton, which parse of
// GameCustomConf relies on. TearDown clears the games so no test sees another's configuration.
class GameCustomConfTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hxproxy::ConfigManagerAgg::instance()->parse(hxtest::clientStartDocument(kGame, 8)));
    }
    void TearDown() override { hxproxy::ConfigManagerAgg::instance()->clearGames(); }

    // Joins a comma-separated list of operation objects into an "operations" array document.
    static std::string operations(const std::string& list) { return R"({"operations":[)" + list + "]}"; }
};

// With a multiLink array present, both multiLink and multiAreaLinks are read, while server and
// areaServerAddress give nothing. The top link's area "hk" is not in kLink.
TEST_F(GameCustomConfTest, MultiLinkWinsOverAServer) {
    GameCustomConf conf(kGame);
    ASSERT_TRUE(conf.parse(operations(std::string(R"({"type":"delayDetection","value":{"multiLink":[)") +
                                      kLink + R"(],"multiAreaLinks":[{"area":"sg","multiLink":[)" + kLink +
                                      R"(]}],"server":{"address":"198.51.100.30","port":443}}})")));
    EXPECT_TRUE(conf.isValid());
    EXPECT_TRUE(conf.isMultiLink());
    ASSERT_TRUE(conf.getMultiLink());
    EXPECT_EQ(conf.getMultiLink()->getArea(), "hk");
    ASSERT_EQ(conf.getMultiAreaLinks().size(), 1u);
    EXPECT_EQ(conf.getMultiAreaLinks()[0]->getArea(), "sg");
    EXPECT_FALSE(conf.getServer());
    EXPECT_TRUE(conf.getAreaServers().empty());
}

TEST_F(GameCustomConfTest, TheFirstQualifyingElementSuppliesTheServer) {
    GameCustomConf conf(kGame);
    // "multiLink" as an object is no multi-link payload; the server of an
    // earlier operation of another type is the one read.
    ASSERT_TRUE(conf.parse(operations(
        R"({"type":"other","value":{"server":{"address":"198.51.100.40","port":443}}},
           {"type":"delayDetection","value":{"multiLink":{},"server":{"address":"198.51.100.30","port":443},
             "areaServerAddress":[{"area":"sg","address":"198.51.100.31","port":443}]}})")));
    // The area servers still come from the delayDetection operation, and the server from the other
    // type takes area "hk" like the multi-link does.
    EXPECT_TRUE(conf.isValid());
    EXPECT_FALSE(conf.isMultiLink());
    ASSERT_TRUE(conf.getServer());
    EXPECT_EQ(conf.getServer()->getAddress(), "198.51.100.40");
    EXPECT_EQ(conf.getServer()->getArea(), "hk");
    ASSERT_EQ(conf.getAreaServers().size(), 1u);
    EXPECT_EQ(conf.getAreaServers()[0]->getArea(), "sg");
}

TEST_F(GameCustomConfTest, DocumentsThatApplyNothingFail) {
    // None of these applies a setting: a non-object, no operations array, an empty or non-object
    // one, only operations of another type, a non-object value, non-object entries, or a value
    // with no known key. The "other" server that the previous test reads is not enough alone.
    for (const std::string& text :
         {std::string("{}"), std::string("[]"), operations(""), std::string(R"({"operations":{}})"),
          operations(R"({"type":"other","value":{"server":{"address":"198.51.100.40","port":443}}})"),
          operations(R"({"type":"delayDetection","value":[]})"), operations(R"(1, "x", null)"),
          operations(R"({"type":"delayDetection","value":{"neither":1}})")}) {
        GameCustomConf conf(kGame);
        EXPECT_FALSE(conf.parse(text)) << text;
        EXPECT_FALSE(conf.isValid());
    }
    // The game's own configuration has no multi-link description.
    GameCustomConf neither(kGame);
    // The parse result is not checked here; only isMultiLink is asserted.
    neither.parse(operations(R"({"type":"delayDetection","value":{}})"));
    EXPECT_FALSE(neither.isMultiLink());
}

TEST_F(GameCustomConfTest, AGameWithoutConfigurationFailsWithoutACrash) {
    // kGame + 1 was never loaded in SetUp, so multiLink, server and an empty value all make parse
    // return false.
    GameCustomConf conf(kGame + 1);
    EXPECT_FALSE(conf.parse(operations(R"({"type":"delayDetection","value":{"multiLink":[]}})")));
    EXPECT_FALSE(conf.parse(operations(R"({"type":"delayDetection","value":{"server":{}}})")));
    EXPECT_FALSE(conf.parse(operations(R"({"type":"delayDetection","value":{}})")));
    // A server the node parser refuses leaves its slot empty.
    GameCustomConf known(kGame);
    // A server without an address still lets parse return true, but getServer stays empty.
    EXPECT_TRUE(known.parse(operations(R"({"type":"delayDetection","value":{"server":{"port":1}}})")));
    EXPECT_FALSE(known.getServer());
}

}  // namespace
