/*
 * Tests how socks5Client handles divert documents. mergeMobileCdnConfig folds the stored
 * m_mobileCdn lists into a target document, parseNatOpenPort fills the NAT open-port sets of
 * ClientConfigure, and doStartDivert and startDivert hand the merged filter to the data-process
 * delegator once per run. The cases share process-wide singletons: ClientConfigure,
 * SuperProxyStart and the log capture. The fixture resets the first two before and after each
 * test. Log lines are checked by counting a line in ProcessLogCapture before and after a call,
 * because the capture is shared by the whole process and is not emptied here.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/http/superProxyStart.h"
#include "tests/unit/engine/client/runtimeOpsTestSupport.h"

namespace {

using hxproxy::ClientConfigure;
using hxtest::ProcessLogCapture;
using hxtest::RecordingDelegator;

// Each test gets a fresh client, initialised with the process log capture so that the client's log
// lines can be counted.
class DivertDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset happens before the client is made, so settings left by an earlier test do not
        // reach this one; m_mobileCdn is emptied on its own beside it.
        ClientConfigure::instance()->reset();
        ClientConfigure::instance()->m_mobileCdn.clear();
        m_client = std::make_shared<hxproxy::socks5Client>(nullptr);
        m_client->initial(ProcessLogCapture::instance().callback());
        hxproxy::Singleton<hxproxy::NuvixLog>::instance()->setLevel(1);
    }
    void TearDown() override {
        ClientConfigure::instance()->m_mobileCdn.clear();
        ClientConfigure::instance()->reset();
        // Destroying the singleton lets the next test's SuperProxyStart::instance() begin with a
        // start count of zero.
        hxproxy::SuperProxyStart::destroyInstance();
    }
    // mergeMobileCdnConfig reads the stored lists from m_mobileCdn, so they are put there first.
    // It rewrites its argument in place, and the target is taken by value so that the rewritten
    // copy is what comes back.
    std::string merged(const std::string& stored, std::string target) {
        ClientConfigure::instance()->m_mobileCdn = stored;
        m_client->mergeMobileCdnConfig(target);
        return target;
    }

    std::shared_ptr<hxproxy::socks5Client> m_client;
};

TEST_F(DivertDocuments, MobileCdnMerge) {
    const std::string replaceAB =
        R"({"dnsResponseReplace":[{"domain":"a","ip":"1.1.1.1"},{"domain":"b","ip":"2.2.2.2"}],"dnsCache":[]})";
    // One merge per row: the stored text, the target and the exact text expected back, with the
    // name printed on failure.
    struct Case {
        const char* name;
        std::string stored;
        std::string target;
        std::string expected;
    } cases[] = {
        {"stored overrides shared keys and appends its own", replaceAB,
         R"({"x":1,"dnsResponseReplace":[{"domain":"b","ip":"9.9.9.9"},{"domain":"c","ip":"3.3.3.3"}]})",
         R"({"x":1,"dnsResponseReplace":[{"domain":"b","ip":"2.2.2.2"},{"domain":"c","ip":"3.3.3.3"},)"
         R"({"domain":"a","ip":"1.1.1.1"}],"dnsCache":[]})"},
        {"missing list moves in as the last member",
         R"({"dnsResponseReplace":{},"dnsCache":[{"domainName":"d","localIp":"4.4.4.4"}]})", R"({"x": 1})",
         R"({"x":1,"dnsCache":[{"domainName":"d","localIp":"4.4.4.4"}]})"},
        {"stored list not an array: untouched but re-serialised",
         R"({"dnsResponseReplace":5,"dnsCache":"no"})",
         R"({ "dnsResponseReplace" : [ {"domain":"q","ip":"5.5.5.5"} ] })",
         R"({"dnsResponseReplace":[{"domain":"q","ip":"5.5.5.5"}]})"},
        {"last repeat of a stored key wins",
         R"({"dnsCache":[{"domainName":"d","localIp":"1"},{"domainName":"d","localIp":"2"}]})",
         R"({"dnsCache":[{"domainName":"d","localIp":"0"}]})",
         R"({"dnsCache":[{"domainName":"d","localIp":"2"}]})"},
        {"entries without string members are left alone",
         R"({"dnsCache":[{"domainName":"d","localIp":7},{"domainName":5,"localIp":"x"},"y"]})",
         R"({"dnsCache":[{"domainName":"d","localIp":"0"},{"localIp":"1"},3]})",
         R"({"dnsCache":[{"domainName":"d","localIp":"0"},{"localIp":"1"},3]})"},
        {"target list of another kind is kept", replaceAB, R"({"dnsResponseReplace":"off"})",
         R"({"dnsResponseReplace":"off","dnsCache":[]})"},
        {"entry without its value member gains it", replaceAB, R"({"dnsResponseReplace":[{"domain":"a"}]})",
         R"({"dnsResponseReplace":[{"domain":"a","ip":"1.1.1.1"},{"domain":"b","ip":"2.2.2.2"}],"dnsCache":[]})"},
        {"target that is not an object keeps its text", replaceAB, "[1, 2]", "[1, 2]"},
        {"broken target keeps its text", replaceAB, "{\"a\":", "{\"a\":"},
        {"stored text that is not an object changes nothing", "[1]", R"({"x": 1})", R"({"x": 1})"},
        {"nothing stored: byte for byte the same", "", "{ \"dnsCache\" : [ ] }", "{ \"dnsCache\" : [ ] }"},
        {"byte-order mark of the target is dropped", replaceAB, "\xEF\xBB\xBF{}",
         R"({"dnsResponseReplace":[{"domain":"a","ip":"1.1.1.1"},{"domain":"b","ip":"2.2.2.2"}],"dnsCache":[]})"},
    };
    // Each row runs on the same client; only m_mobileCdn changes between rows.
    for (const auto& c : cases) EXPECT_EQ(merged(c.stored, c.target), c.expected) << c.name;
}

// Reading follows a fixed order: plat dstPort, plat srcPort, game dstPort, game srcPort. A missing
// array logs its own line and stops the reading, and ports read before the gap stay. Zero,
// negative, fractional, string, null and values beyond uint32 are skipped. The flag is set only
// when at least one port was added.
TEST_F(DivertDocuments, NatOpenPorts) {
    struct Case {
        const char* name;
        std::string text;
        std::set<uint32_t> dst;
        std::set<uint32_t> src;
        bool flag;
        const char* logLine;
    } cases[] = {
        {"zero is logged, not added",
         R"({"divert":{"natOpenPort":{"plat":{"dstPort":[0,27015]}}}})",
         {27015},
         {},
         true,
         "plat dstPort array:0"},
        {"both groups feed the same sets",
         R"({"divert":{"natOpenPort":{"plat":{"dstPort":[1,2],"srcPort":[3]},"game":{"dstPort":[2,4],"srcPort":[5]}}}})",
         {1, 2, 4},
         {3, 5},
         true,
         "game srcPort array:5"},
        {"only zeros leave the flag off",
         R"({"divert":{"natOpenPort":{"plat":{"dstPort":[0],"srcPort":[0]}}}})",
         {},
         {},
         false,
         "game config not have the dstPort array"},
        {"no plat: game is not read either",
         R"({"divert":{"natOpenPort":{"game":{"dstPort":[9],"srcPort":[9]}}}})",
         {},
         {},
         false,
         "divertNatOpenPort config not have the plat object"},
        {"missing plat dstPort ends the reading",
         R"({"divert":{"natOpenPort":{"plat":{"srcPort":[8]}}}})",
         {},
         {},
         false,
         "plat config not have the dstPort array"},
        {"ports read before a gap stay",
         R"({"divert":{"natOpenPort":{"plat":{"dstPort":[6]},"game":{}}}})",
         {6},
         {},
         true,
         "plat config not have the srcPort array"},
        {"elements of other kinds are skipped",
         R"({"divert":{"natOpenPort":{"plat":{"dstPort":[-1,"7",7.5,4294967296,null,8],"srcPort":[]}}}})",
         {8},
         {},
         true,
         "plat dstPort array:8"},
        {"natOpenPort not an object",
         R"({"divert":{"natOpenPort":[1]}})",
         {},
         {},
         false,
         "divert config not have the natOpenPort object"},
        {"no divert", R"({"natOpenPort":{}})", {}, {}, false, "vpn divert config don't have divert object"},
        {"not json", "natOpenPort", {}, {}, false, "vpn divert config don't have divert object"},
    };
    auto& logs = ProcessLogCapture::instance();
    for (const auto& c : cases) {
        // The port sets live in the singleton and would pile up across rows without this reset.
        ClientConfigure::instance()->reset();
        // Each row expects its log line exactly once more than before its own call.
        size_t before = logs.count(c.logLine);
        m_client->parseNatOpenPort(c.text);
        auto* settings = ClientConfigure::instance();
        EXPECT_EQ(settings->m_natOpenDstPorts, c.dst) << c.name;
        EXPECT_EQ(settings->m_natOpenSrcPorts, c.src) << c.name;
        EXPECT_EQ(settings->m_natOpenPort, c.flag) << c.name;
        EXPECT_EQ(logs.count(c.logLine), before + 1) << c.name;
    }
}

// The delegator's recorded filter is the merged copy: it carries the stored dnsCache entry that
// the divert document itself lacks.
TEST_F(DivertDocuments, DivertStartAppliesOnceAndHandsOverTheMergedCopy) {
    auto delegator = std::make_shared<RecordingDelegator>();
    m_client->setRunComponents(delegator, nullptr, nullptr);
    ClientConfigure::instance()->m_mobileCdn = R"({"dnsCache":[{"domainName":"d","localIp":"4.4.4.4"}]})";
    const std::string divert = R"({"divert":{"natOpenPort":{"plat":{"dstPort":[3074],"srcPort":[5000]}}}})";
    // The first start parses the NAT ports as a side effect: 3074 and 5000 land in the two sets.
    EXPECT_TRUE(m_client->doStartDivert(divert));
    EXPECT_TRUE(m_client->isDivertStarted());
    EXPECT_NE(delegator->lastFilter.find(R"("dnsCache":[{"domainName":"d","localIp":"4.4.4.4"}])"),
              std::string::npos);
    EXPECT_EQ(ClientConfigure::instance()->m_natOpenDstPorts, (std::set<uint32_t>{3074}));
    EXPECT_EQ(ClientConfigure::instance()->m_natOpenSrcPorts, (std::set<uint32_t>{5000}));

    auto& logs = ProcessLogCapture::instance();
    // A second start still answers true, but it only logs a warning.
    size_t warned = logs.count("divert is already started");
    EXPECT_TRUE(m_client->doStartDivert(divert));
    EXPECT_EQ(logs.count("divert is already started"), warned + 1);
    // Only one initGameFilter reached the delegator, so the repeated start handed nothing on.
    EXPECT_EQ(delegator->calls, (std::vector<std::string>{"initGameFilter"}));
}

// Each refusal below leaves isDivertStarted false, which lets the next call try again.
TEST_F(DivertDocuments, DivertStartFailuresLeaveItRetryable) {
    auto& logs = ProcessLogCapture::instance();
    const std::string divert = R"({"divert":{}})";
    EXPECT_FALSE(m_client->doStartDivert(divert));  // no data processing yet

    auto delegator = std::make_shared<RecordingDelegator>();
    // The delegator records calls and can refuse or throw. acceptFilter false makes it refuse the
    // filter; throwOnFilter makes it throw.
    m_client->setRunComponents(delegator, nullptr, nullptr);
    delegator->acceptFilter = false;
    size_t refused = logs.count("init divert filter failed");
    EXPECT_FALSE(m_client->doStartDivert(divert));
    EXPECT_EQ(logs.count("init divert filter failed"), refused + 1);
    EXPECT_FALSE(m_client->isDivertStarted());

    delegator->acceptFilter = true;
    delegator->throwOnFilter = true;
    // The thrown exception's message reaches the log, so its text is counted.
    size_t thrown = logs.count("filter exploded");
    EXPECT_FALSE(m_client->doStartDivert(divert));
    EXPECT_EQ(logs.count("filter exploded"), thrown + 1);
    EXPECT_FALSE(m_client->isDivertStarted());

    // No loop: the front's entry runs on this thread and answers the same.
    delegator->acceptFilter = false;
    delegator->throwOnFilter = false;
    // startDivert gives the same answer as doStartDivert here: false while the delegator refuses,
    // true once it accepts.
    EXPECT_FALSE(m_client->startDivert(divert));
    delegator->acceptFilter = true;
    EXPECT_TRUE(m_client->startDivert(divert));
    EXPECT_TRUE(m_client->isDivertStarted());
}

// The HTTP filter service starts only when intercept domains are set and the document has an
// http_filter.httpFilterService section. Without the section its two ports are zeroed, and the
// divert filter is handed on either way.
TEST_F(DivertDocuments, HttpFilterServiceStartsOnlyWithInterceptDomainsAndItsSection) {
    auto delegator = std::make_shared<RecordingDelegator>();
    m_client->setRunComponents(delegator, nullptr, nullptr);
    auto* settings = ClientConfigure::instance();
    hxproxy::SuperProxyStart::destroyInstance();

    // Domains but no section: the service stays down, its ports are cleared, the filter still goes.
    settings->m_httpInterceptDomains = {"shop.example"};
    settings->m_httpFilterRpcPort = 5;
    settings->m_httpFilterServicePort = 6;
    // A divert document with no http_filter section.
    EXPECT_TRUE(m_client->doStartDivert(R"({"divert":{}})"));
    EXPECT_EQ(hxproxy::SuperProxyStart::instance()->startCount(), 0u);
    EXPECT_EQ(settings->m_httpFilterRpcPort, 0);
    EXPECT_EQ(settings->m_httpFilterServicePort, 0);
    // The filter still went to the delegator even though the service stayed down.
    EXPECT_EQ(delegator->calls.size(), 1u);

    // A new run: with the section the service starts, and only once.
    m_client->initial(ProcessLogCapture::instance().callback());
    // The run components are set again after initial, before this run's starts.
    m_client->setRunComponents(delegator, nullptr, nullptr);
    settings->m_httpInterceptDomains = {"shop.example"};
    EXPECT_TRUE(m_client->doStartDivert(R"({"http_filter":{"httpFilterService":{}}})"));
    // The same section a second time in the same run does not start the service again; the count
    // stays at one.
    EXPECT_TRUE(m_client->doStartDivert(R"({"http_filter":{"httpFilterService":{}}})"));
    EXPECT_EQ(hxproxy::SuperProxyStart::instance()->startCount(), 1u);

    // No intercept domains: the section alone starts nothing.
    hxproxy::SuperProxyStart::destroyInstance();
    // After initial a new run begins, but with no intercept domains the service is not started.
    m_client->initial(ProcessLogCapture::instance().callback());
    m_client->setRunComponents(delegator, nullptr, nullptr);
    settings->m_httpInterceptDomains.clear();
    EXPECT_TRUE(m_client->doStartDivert(R"({"http_filter":{"httpFilterService":{}}})"));
    EXPECT_EQ(hxproxy::SuperProxyStart::instance()->startCount(), 0u);
}

// Every document goes through every entry point, against each of three stored m_mobileCdn texts.
// The documents include nesting 20000 arrays deep, 2000 nested objects, out-of-range numbers, a
// NUL escape, a partial and a full byte-order mark, and values of the wrong kind. The only check
// is that the run completes and that the delegator saw nothing but well-formed calls.
TEST_F(DivertDocuments, HostileDocumentsAreRefusedWithoutHarm) {
    auto delegator = std::make_shared<RecordingDelegator>();
    m_client->setRunComponents(delegator, nullptr, nullptr);
    // An unclosed array nested 20000 levels deep.
    const std::string deep(20000, '[');
    // An unclosed chain of 2000 objects, each opening an "operations" member.
    const std::string deepObject = [] {
        std::string text;
        for (int i = 0; i < 2000; ++i) text += R"({"operations":)";
        return text;
    }();
    const std::string documents[] = {
        "",
        "null",
        "[]",
        "1e999",
        "\xEF\xBB",
        "\xEF\xBB\xBF",
        "\xff\xfe{}",
        deep,
        deepObject,
        R"({"operations":[{"type":"divert","value":{"x":"\u0000"}}],"gameId":4294967296})",
        R"({"operations":[null,[],{"type":{},"value":1},{"type":"dup","value":"x"},{"type":"reset_dps","value":[]}]})",
        R"({"gameinfo":{"game_id":4294967296}})",
        R"({"gameinfo":{"game_id":1},"server":5,"client":[]})",
        R"({"game_id":-1})",
        R"({"game_id":1.5})",
        R"({"divert":{"natOpenPort":{"plat":{"dstPort":{"0":1},"srcPort":null},"game":7}}})",
        R"({"divert":[],"dnsResponseReplace":{},"dnsCache":[[],{"domainName":[]}]})",
    };
    // The stored texts: none, lists of the wrong kind, and the deep array.
    const std::string stored[] = {"", R"({"dnsResponseReplace":[{"domain":"a","ip":"1"}],"dnsCache":5})",
                                  deep};
    for (const auto& s : stored) {
        ClientConfigure::instance()->m_mobileCdn = s;
        for (const auto& d : documents) {
            m_client->setConfigProcessing(d);
            // The merge rewrites its argument, so it works on a copy; parseNatOpenPort then reads
            // the merged text.
            std::string copy = d;
            m_client->mergeMobileCdnConfig(copy);
            m_client->parseNatOpenPort(copy);
            m_client->addProcessGame(d);
            m_client->deleteProcessGame(d);
            m_client->doStartDivert(d);
            // A new initial and new components before the next document, so that each document
            // meets a client whose divert has not started.
            m_client->initial(ProcessLogCapture::instance().callback());
            m_client->setRunComponents(delegator, nullptr, nullptr);
        }
    }
    // Every call the delegator recorded must be initGameFilter or begin with "setDivertOption:".
    for (const auto& call : delegator->calls) {
        // Only well-formed operations reach the delegator.
        EXPECT_TRUE(call == "initGameFilter" || call.rfind("setDivertOption:", 0) == 0) << call;
    }
}

}  // namespace
