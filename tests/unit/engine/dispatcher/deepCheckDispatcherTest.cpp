/*
 * Exercises the deep-check dispatcher and its response outbound with whole datagrams. Each test
 * builds a DeepCheckDispatcher from a JSON setting, usually kRules plus one dynamicActive action
 * from dynamicSetting. It sends datagrams through datagramTo and reads back the step, delay and
 * packet left in the OutboundContext. Dynamic settings start unavailable; applyActivation takes a
 * JSON text whose array replaces the "dip" arrays of the numbered rules, and the dispatch results
 * show which rules now hold which addresses. Captured log lines confirm the failure paths, and the
 * last test runs dispatches and activations on separate threads.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/dispatcher/deepCheckDispatcher.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/proxy/deepCheckResponseOutbound.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/routingContext.h"
#include "tests/unit/engine/dispatcher/dispatcherTestSupport.h"
#include "tests/unit/engine/dispatcher/routingTestSupport.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

using namespace dispatcher;
using hxtest::json;

// Three address rules, each to its own outbound; activations fill "dip".
const char* kRules = R"("routing": {"rules": [
      {"outboundTag": "pass", "dip": ["0.0.0.1"]},
      {"outboundTag": "echo", "dip": ["0.0.0.2"]},
      {"outboundTag": "drop", "dip": ["0.0.0.3"]}]},
    "outbounds": [
      {"tag": "pass", "handler": "pass"},
      {"tag": "echo", "handler": "response", "setting": {"type": "echo", "delay": 7}},
      {"tag": "drop", "handler": "block"}])";

// Builds a full setting: kRules plus one dynamicActive action whose routingRuleNum is the given
// JSON text, inserted verbatim. For example, dynamicSetting("[2]") asks that rule 2's "dip" array
// be replaced by the "servers" array of each activation text. Passing another action name is how
// the tests reach unknown actions.
std::string dynamicSetting(const std::string& ruleNumbers,
                           const std::string& action = "replaceConditionArray") {
    return std::string("{") + kRules + R"(, "dynamicActive": [{"action": ")" + action +
           R"(", "routingRuleNum": )" + ruleNumbers + R"(, "key": "dip", "valueFrom": "servers"}]})";
}

std::shared_ptr<DeepCheckDispatcher> make(const std::string& setting) {
    return std::make_shared<DeepCheckDispatcher>(json(setting));
}

// Copy of the three OutboundContext fields the tests check, taken after Dispatch returns.
struct Result {
    uint32_t nextStep;
    uint32_t delay;
    hxproxy::BufferPtr packet;
};

// Dispatches one UDP datagram (protocol 17, port 3074) toward the address. The outbound context
// starts with the same buffer as its packet, so a dispatch that changes nothing hands the original
// bytes back, as the waiting case checks.
Result datagramTo(Dispatcher& d, const std::string& address, const std::string& bytes = "datagram") {
    auto datagram = hxtest::bufferOf(bytes);
    auto routing = CreateRoutingContext(hxtest::endpoint(address, 3074, 17), "", datagram, 1);
    auto outbound = std::make_shared<OutboundContext>(datagram);
    d.Dispatch(routing, outbound);
    return {outbound->nextStep, outbound->delay, outbound->packet};
}

// Reads a buffer's bytes as a string; the buffer must be non-null.
std::string bytesOf(const hxproxy::BufferPtr& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
}

TEST(DeepCheckResponse, CodAreaReplies) {
    // An 18-byte request with bytes 1 to 12 set to their own index; byte 17 carries the kind, and
    // each case below rewrites only that byte.
    std::string request(18, '\0');
    for (int i = 1; i <= 12; ++i) request[i] = static_cast<char>(i);

    request[17] = 1;
    auto reply = DeepCheckResponseOutbound::buildCodReply(hxtest::bufferOf(request));
    ASSERT_TRUE(reply);
    // The expected kind-1 reply is 29 bytes long and is compared byte for byte.
    const std::vector<uint8_t> kind1 = {0x29, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2,
                                        0,    0, 0,  0,  0,  0, 0, 0, 0, 0, 0, 1, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(reply->c_data(), reply->c_data() + reply->size()), kind1);

    request[17] = 0;
    reply = DeepCheckResponseOutbound::buildCodReply(hxtest::bufferOf(request));
    ASSERT_TRUE(reply);
    // The kind-0 reply is the first 27 bytes of the kind-1 reply with bytes 14 and 26 cleared.
    std::vector<uint8_t> kind0(kind1.begin(), kind1.begin() + 27);
    kind0[14] = 0;
    kind0[26] = 0;
    EXPECT_EQ(std::vector<uint8_t>(reply->c_data(), reply->c_data() + reply->size()), kind0);

    hxtest::LogLines logs;
    // Kind 2 gives no reply and logs the kind it saw.
    request[17] = 2;
    EXPECT_FALSE(DeepCheckResponseOutbound::buildCodReply(hxtest::bufferOf(request)));
    EXPECT_TRUE(logs.has("cod request error:2"));
    // Too short to carry a kind: a bad request, never read past its end.
    EXPECT_FALSE(DeepCheckResponseOutbound::buildCodReply(hxtest::bufferOf(request.substr(0, 10))));
    EXPECT_FALSE(DeepCheckResponseOutbound::buildCodReply(hxtest::bufferOf(request.substr(0, 17))));
    EXPECT_FALSE(DeepCheckResponseOutbound::buildCodReply(nullptr));
    // Four logged errors: kind 2, the 10-byte request, the 17-byte request and the null buffer.
    EXPECT_EQ(logs.count("cod request error"), 4u);
}

TEST(DeepCheckResponse, OutboundsSetTheirBits) {
    hxtest::LogLines logs;
    // Each rule keys on a datagram's leading byte through packetContent "0:xx", and each datagram
    // below begins with the byte of the rule it targets. No rule names the "nested" outbound.
    auto d = make(R"({"routing": {"rules": [
        {"outboundTag": "echo", "packetContent": "0:ee"},
        {"outboundTag": "area", "packetContent": "0:cd"},
        {"outboundTag": "odd", "packetContent": "0:0d"},
        {"outboundTag": "bare", "packetContent": "0:be"},
        {"outboundTag": "drop", "packetContent": "0:dd"},
        {"outboundTag": "pass", "packetContent": "0:aa"}]},
      "outbounds": [
        {"tag": "echo", "handler": "response", "setting": {"type": "echo", "delay": 30}},
        {"tag": "area", "handler": "response", "setting": {"type": "codAreaEcho", "delay": 40}},
        {"tag": "odd", "handler": "response", "setting": {"type": "other", "delay": 1}},
        {"tag": "bare", "handler": "response"},
        {"tag": "drop", "handler": "block"},
        {"tag": "pass", "handler": "pass"},
        {"tag": "nested", "handler": "deepCheck"}]})");
    // A setting without dynamicActive is usable at once.
    ASSERT_TRUE(d->isAvailable());

    const std::string echo = std::string("\xee") + "hello";
    // The echo type returns the request unchanged, with its configured delay of 30.
    Result r = datagramTo(*d, "203.0.113.1", echo);
    EXPECT_EQ(r.nextStep, OutboundContext::kResponse);
    EXPECT_EQ(r.delay, 30u);
    ASSERT_TRUE(r.packet);
    EXPECT_EQ(bytesOf(r.packet), echo);

    // 18 bytes with kind byte 0, long enough for a cod reply; the 27-byte result matches the
    // kind-0 reply of the test above.
    std::string cod(18, '\xcd');
    cod[17] = 0;
    r = datagramTo(*d, "203.0.113.1", cod);
    EXPECT_EQ(r.nextStep, OutboundContext::kAreaResponse);
    EXPECT_EQ(r.delay, 40u);
    ASSERT_TRUE(r.packet);
    EXPECT_EQ(r.packet->size(), 27u);
    // A short request: the bit and delay stand, the reply is null.
    r = datagramTo(*d, "203.0.113.1", std::string(10, '\xcd'));
    EXPECT_EQ(r.nextStep, OutboundContext::kAreaResponse);
    EXPECT_EQ(r.delay, 40u);
    EXPECT_FALSE(r.packet);

    // An unsupported response type leaves nextStep at 0, and the log names the type.
    r = datagramTo(*d, "203.0.113.1", "\x0d");
    EXPECT_EQ(r.nextStep, 0u);
    EXPECT_TRUE(logs.has("deep check response,but resType is other which we do not support"));
    // An outbound with no setting has an empty type, hence the double space in the logged line.
    r = datagramTo(*d, "203.0.113.1", "\xbe");
    EXPECT_EQ(r.nextStep, 0u);
    EXPECT_TRUE(logs.has("deep check response,but resType is  which we do not support"));

    EXPECT_EQ(datagramTo(*d, "203.0.113.1", "\xdd").nextStep, OutboundContext::kEnd);
    EXPECT_EQ(datagramTo(*d, "203.0.113.1", "\xaa").nextStep, OutboundContext::kPass);
    // A leading byte that no rule names matches nothing and leaves nextStep at 0.
    EXPECT_EQ(datagramTo(*d, "203.0.113.1", "\x01").nextStep, 0u);
    // Only the deep-check handlers exist here.
    EXPECT_TRUE(logs.has("deep check : this handler do not support deepCheck"));
}

TEST(DeepCheckDispatcher, StaticAndDynamicAvailability) {
    auto fixed = make(std::string("{") + kRules + "}");
    EXPECT_FALSE(fixed->isDynamic());
    EXPECT_TRUE(fixed->isAvailable());
    EXPECT_EQ(datagramTo(*fixed, "0.0.0.3").nextStep, OutboundContext::kEnd);

    // A dynamic setting waits for an activation. Until then a dispatch changes nothing: step and
    // delay stay 0 and the packet is the original buffer.
    auto waiting = make(dynamicSetting("[2]"));
    EXPECT_TRUE(waiting->isDynamic());
    EXPECT_FALSE(waiting->isAvailable());
    Result r = datagramTo(*waiting, "0.0.0.3");
    EXPECT_EQ(r.nextStep, 0u);
    EXPECT_EQ(r.delay, 0u);
    ASSERT_TRUE(r.packet);
    EXPECT_EQ(bytesOf(r.packet), "datagram");

    hxtest::LogLines logs;
    // An empty object lacks both parts, and each missing part is logged.
    auto noParts = make("{}");
    EXPECT_FALSE(noParts->isAvailable());
    EXPECT_TRUE(logs.has("deepCheck Dispatcher config no routing"));
    EXPECT_TRUE(logs.has("deepCheck Dispatcher config no outbounds"));
}

TEST(DeepCheckDispatcher, ActivationReplacesTheArrayOfTheListedRules) {
    hxtest::LogLines logs;
    // Rule numbers count from 1, so [2] edits the echo rule, whose delay is 7.
    auto d = make(dynamicSetting("[2]"));
    d->applyActivation(R"({"servers": ["203.0.113.50"]})");
    EXPECT_TRUE(logs.has("dynamic active hit rule num 2"));
    EXPECT_TRUE(d->isAvailable());
    Result r = datagramTo(*d, "203.0.113.50");
    EXPECT_EQ(r.nextStep, OutboundContext::kResponse);
    EXPECT_EQ(r.delay, 7u);
    // Rule 2's previous address is gone; the other rules are untouched.
    EXPECT_EQ(datagramTo(*d, "0.0.0.2").nextStep, 0u);
    EXPECT_EQ(datagramTo(*d, "0.0.0.3").nextStep, OutboundContext::kEnd);

    // Rules 1 and 3 both receive the same two servers.
    auto both = make(dynamicSetting("[1, 3]"));
    // A byte-order mark before the text is skipped.
    both->applyActivation("\xEF\xBB\xBF{\"servers\": [\"203.0.113.51\", \"203.0.113.52\"]}");
    EXPECT_TRUE(logs.has("dynamic active hit rule num 1"));
    EXPECT_TRUE(logs.has("dynamic active hit rule num 3"));
    // The first of the two rules wins; rule 2 keeps its address.
    EXPECT_EQ(datagramTo(*both, "203.0.113.52").nextStep, OutboundContext::kPass);
    EXPECT_EQ(datagramTo(*both, "0.0.0.2").nextStep, OutboundContext::kResponse);
    // Rule 1's former address was replaced, so it matches nothing now.
    EXPECT_EQ(datagramTo(*both, "0.0.0.1").nextStep, 0u);
}

TEST(DeepCheckDispatcher, FailedActivationsLeaveItInactive) {
    // Each case pairs a setting with an activation text that cannot be applied, plus an expected
    // log line. The line is null when only the shared abort line is checked.
    struct Case {
        const char* what;
        std::string setting;
        std::string activation;
        const char* line;
    } cases[] = {
        {"rule number out of range", dynamicSetting("[4]"), R"({"servers":["203.0.113.50"]})", nullptr},
        {"not JSON", dynamicSetting("[2]"), "servers: 203.0.113.50",
         "Dynamic Active failed or empty, action is replaceConditionArray"},
        {"no such member", dynamicSetting("[2]"), R"({"others":["203.0.113.50"]})",
         "Dynamic Active failed or empty"},
        {"empty array", dynamicSetting("[2]"), R"({"servers":[]})", "Dynamic Active failed or empty"},
        {"not an array", dynamicSetting("[2]"), R"({"servers":"203.0.113.50"})",
         "Dynamic Active failed or empty"},
        {"unknown action", dynamicSetting("[2]", "appendConditionArray"), R"({"servers":["203.0.113.50"]})",
         "Dynamic Active failed or empty, action is appendConditionArray"},
        {"no rules", R"({"outbounds":[],"dynamicActive":[{"action":"replaceConditionArray",
            "routingRuleNum":[1],"key":"dip","valueFrom":"servers"}]})",
         R"({"servers":["203.0.113.50"]})", "setting json backup has no routing or no rules"},
    };
    for (const Case& c : cases) {
        hxtest::LogLines logs;
        auto d = make(c.setting);
        d->applyActivation(c.activation);
        EXPECT_FALSE(d->isAvailable()) << c.what;
        EXPECT_TRUE(logs.has("Dynamic Active abort because isActive is false")) << c.what;
        if (c.line) {
            EXPECT_TRUE(logs.has(c.line)) << c.what;
        }
        EXPECT_EQ(datagramTo(*d, "203.0.113.50").nextStep, 0u) << c.what;
    }

    // After a success, a failed activation turns the rules off and a later
    // good one, starting from the edited setting, turns them on again.
    auto d = make(dynamicSetting("[2]"));
    d->applyActivation(R"({"servers":["203.0.113.50"]})");
    ASSERT_TRUE(d->isAvailable());
    // An empty array counts as a failed activation even after a success, and it disables the rules
    // already in use.
    d->applyActivation(R"({"servers":[]})");
    EXPECT_FALSE(d->isAvailable());
    EXPECT_EQ(datagramTo(*d, "203.0.113.50").nextStep, 0u);
    // This text edits the setting kept from the earlier success, so rule 2 now holds only .60: .60
    // reaches the echo outbound and .50 matches nothing.
    d->applyActivation(R"({"servers":["203.0.113.60"]})");
    EXPECT_TRUE(d->isAvailable());
    EXPECT_EQ(datagramTo(*d, "203.0.113.60").nextStep, OutboundContext::kResponse);
    EXPECT_EQ(datagramTo(*d, "203.0.113.50").nextStep, 0u);
}

TEST(DeepCheckDispatcher, MalformedActionsAreSkipped) {
    hxtest::LogLines logs;
    // Of the three actions, two are rejected with a log each: the one whose routingRuleNum is a
    // number rather than an array, and the non-object "junk" entry. The middle action keeps only 3
    // from its list, dropping 0, -1 and 2.5 without that log.
    auto d = make(std::string("{") + kRules + R"(, "dynamicActive": [
        {"action": "replaceConditionArray", "routingRuleNum": 2, "key": "dip", "valueFrom": "a"},
        {"action": "replaceConditionArray", "routingRuleNum": [0, -1, 2.5, 3], "key": "dip", "valueFrom": "b"},
        "junk"]})");
    EXPECT_EQ(logs.count("dynamic active is true but activate action json is wrong"), 2u);
    ASSERT_EQ(d->actions().size(), 1u);
    EXPECT_EQ(d->actions()[0].routingRuleNum, std::vector<uint32_t>{3});
    // The kept action reads "b" and edits rule 3, the block rule, so the new address ends the
    // flow.
    d->applyActivation(R"({"b":["203.0.113.9"]})");
    EXPECT_EQ(datagramTo(*d, "203.0.113.9").nextStep, OutboundContext::kEnd);

    // A dynamic setting without actions never activates.
    auto none = make(std::string("{") + kRules + R"(, "dynamicActive": []})");
    none->applyActivation(R"({"b":["203.0.113.9"]})");
    EXPECT_FALSE(none->isAvailable());
}

// Dispatches from several threads while another applies activations: every
// dispatch sees either no rules or a whole rebuilt set.
TEST(DeepCheckDispatcher, DispatchesAndActivationsRunTogether) {
    // All three rules are edited together, so each activation puts the same address into rules 1
    // (pass), 2 and 3, and the first rule wins.
    auto d = make(dynamicSetting("[1, 2, 3]"));
    d->applyActivation(R"({"servers":["203.0.113.1"]})");
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> dispatched{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            // Readers 0 and 2 send to .1 and readers 1 and 3 send to .2, so at any moment some
            // readers match and others get 0.
            const std::string address = "203.0.113." + std::to_string(1 + t % 2);
            // Readers run until the writer is done and at least 4000 dispatches have been counted
            // across all threads; a total of 200000 caps the loop.
            while (!done.load() || dispatched.load() < 4000) {
                const uint32_t step = datagramTo(*d, address).nextStep;
                // Rule 1 (pass) holds whichever address is active; a half
                // built router would answer otherwise.
                if (step != 0 && step != OutboundContext::kPass) ++wrong;
                if (++dispatched > 200000) break;
            }
        });
    }
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) {
            // Even i installs .2 and odd i installs .1. The last one, i = 999, leaves .1 active,
            // which the final check relies on.
            d->applyActivation(i % 2 ? R"({"servers":["203.0.113.1"]})" : R"({"servers":["203.0.113.2"]})");
        }
        done = true;
    });
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    // Every activation here is valid, so the dispatcher ends available.
    EXPECT_TRUE(d->isAvailable());
    EXPECT_EQ(datagramTo(*d, "203.0.113.1").nextStep, OutboundContext::kPass);
}

}  // namespace
