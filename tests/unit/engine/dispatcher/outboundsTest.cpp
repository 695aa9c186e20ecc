/*
 * Tests the outbound side of the dispatcher: the local, tunnel and block outbounds that stamp an
 * endpoint's type and the next step, and the process-wide creator register that builds outbounds
 * by handler name and kind. It also covers OutboundManager's tag lookup with its default handler,
 * and ParseOutbounds turning a JSON array into handlers. Several cases call
 * RegisterBaseOutboundCreators on the shared register; a repeated call is harmless because the
 * first registration of a name is kept.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/proxy/blockOutbound.h"
#include "engine/dispatcher/proxy/localOutbound.h"
#include "engine/dispatcher/proxy/outboundCreatorRegister.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/proxy/tunnelOutbound.h"
#include "engine/dispatcher/proxy/wrapHandler.h"
#include "tests/unit/engine/dispatcher/dispatcherTestSupport.h"
#include "tests/unit/engine/dispatcher/routingTestSupport.h"
#include "tests/unit/engine/divert/logLines.h"

namespace {

using namespace dispatcher;
using hxtest::json;

// The type is preset to "original" so each outbound's own text can be seen replacing it.
std::shared_ptr<OutboundContext> contextWithEndpoint() {
    auto context = std::make_shared<OutboundContext>();
    context->endpoint = hxtest::endpoint("10.0.0.1", 443, 6);
    context->endpoint->setEndPointType("original");
    return context;
}

TEST(Outbounds, EachWritesItsTagAndStep) {
    struct Case {
        std::shared_ptr<Outbound> outbound;
        std::string type;
        uint32_t step;
    };
    const Case cases[] = {
        {std::make_shared<LocalOutbound>(), "local", OutboundContext::kForward},
        {std::make_shared<TunnelOutbound>(), "tunnel", OutboundContext::kForward},
        {std::make_shared<TunnelOutbound>("cn2"), "cn2", OutboundContext::kForward},
        {std::make_shared<BlockOutbound>(), "block", OutboundContext::kBlock},
    };
    for (const Case& c : cases) {
        auto context = contextWithEndpoint();
        // nextStep starts as kDeepCheck to show that each outbound adds its step bit rather than
        // overwriting; block, for example, gives kBlock | kDeepCheck.
        context->nextStep = OutboundContext::kDeepCheck;
        c.outbound->Process(context);
        EXPECT_EQ(context->endpoint->getEndPointType(), c.type);
        EXPECT_EQ(context->nextStep, c.step | OutboundContext::kDeepCheck);

        // Without an endpoint only the step is set.
        auto bare = std::make_shared<OutboundContext>();
        // Processing without an endpoint, or without any context, must still return; only the step
        // changes.
        c.outbound->Process(bare);
        EXPECT_EQ(bare->nextStep, c.step);
        c.outbound->Process(nullptr);
    }
}

TEST(OutboundCreatorRegister, KeepsTheFirstRegistrationPerKind) {
    auto* creators = OutboundCreatorRegister::instance();
    RegisterBaseOutboundCreators();
    RegisterBaseOutboundCreators();
    // The tunnel creator takes divertType from the element's "setting" object.
    const auto element = json(R"({"tag":"t","handler":"tunnel","setting":{"divertType":"cn2"}})");
    auto tunnel = std::dynamic_pointer_cast<TunnelOutbound>(creators->Create("tunnel", "", element));
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(tunnel->divertType(), "cn2");
    // A non-string divertType, a non-object setting, a missing setting or a non-object element
    // each still build a tunnel outbound, with an empty divertType.
    for (const char* text : {R"({"setting":{"divertType":5}})", R"({"setting":"cn2"})", R"({})", "[]"}) {
        tunnel = std::dynamic_pointer_cast<TunnelOutbound>(creators->Create("tunnel", "", json(text)));
        ASSERT_TRUE(tunnel) << text;
        EXPECT_EQ(tunnel->divertType(), "") << text;
    }

    // A later registration under a taken name is refused; the kinds are apart.
    EXPECT_FALSE(creators->Register(
        "local", "anything", [](const rapidjson::Value&) { return std::make_shared<BlockOutbound>(); }));
    // Kinds other than kDeepCheckKind share the base table here: "anything" collided with the base
    // "local", and "other" finds it, while the deep check kind has no "local".
    EXPECT_TRUE(std::dynamic_pointer_cast<LocalOutbound>(creators->Create("local", "other", element)));
    EXPECT_EQ(creators->Create("local", kDeepCheckKind, element), nullptr);
    // This name stays registered in the process-wide register after the case ends.
    EXPECT_TRUE(creators->Register("registerTestOnly", kDeepCheckKind, [](const rapidjson::Value&) {
        return std::make_shared<BlockOutbound>();
    }));
    EXPECT_TRUE(creators->Create("registerTestOnly", kDeepCheckKind, element));
    EXPECT_EQ(creators->Create("registerTestOnly", "", element), nullptr);
    EXPECT_EQ(creators->Create("nothing", "", element), nullptr);
}

TEST(OutboundManager, DefaultHandlerAndTags) {
    OutboundManager manager;
    // A null handler is refused, and until a handler is added there is no default.
    EXPECT_FALSE(manager.AddHandler(nullptr));
    EXPECT_EQ(manager.GetDefaultHandler(), nullptr);

    auto first = std::make_shared<WrapHandler>("local", "direct", std::make_shared<LocalOutbound>());
    auto second = std::make_shared<WrapHandler>("tunnel", "proxy", std::make_shared<TunnelOutbound>());
    auto untagged = std::make_shared<WrapHandler>("block", "", std::make_shared<BlockOutbound>());
    EXPECT_TRUE(manager.AddHandler(first));
    EXPECT_TRUE(manager.AddHandler(second));
    EXPECT_TRUE(manager.AddHandler(untagged));
    // The first handler added becomes the default. An empty tag is never looked up, though the
    // untagged handler still counts in size().
    EXPECT_EQ(manager.GetDefaultHandler(), first);
    EXPECT_EQ(manager.GetHandler("proxy"), second);
    EXPECT_EQ(manager.GetHandler(""), nullptr);
    EXPECT_EQ(manager.size(), 3u);

    // A later handler with the default's tag replaces it, also as default.
    auto replacement = std::make_shared<WrapHandler>("block", "direct", std::make_shared<BlockOutbound>());
    EXPECT_TRUE(manager.AddHandler(replacement));
    EXPECT_EQ(manager.GetDefaultHandler(), replacement);
    EXPECT_EQ(manager.GetHandler("direct"), replacement);
    // Handlers() lists the tagged handlers only, with the replacement in the old default's place.
    ASSERT_EQ(manager.Handlers().size(), 2u);
    EXPECT_EQ(manager.Handlers()[0], replacement);

    // Removing by empty tag fails, removing an absent tag reports success, and removing the
    // default's tag clears the default too.
    EXPECT_FALSE(manager.RemoveHandler(""));
    EXPECT_TRUE(manager.RemoveHandler("absent"));
    EXPECT_TRUE(manager.RemoveHandler("direct"));
    EXPECT_EQ(manager.GetDefaultHandler(), nullptr);
    EXPECT_EQ(manager.GetHandler("direct"), nullptr);
    EXPECT_EQ(manager.Handlers(), std::vector<OutboundManager::HandlerPtr>{second});

    // The wrapper runs its outbound; without one it does nothing.
    auto context = contextWithEndpoint();
    manager.GetHandler("proxy")->Process(context);
    EXPECT_EQ(context->endpoint->getEndPointType(), "tunnel");
    // The proxy's tunnel outbound already set nextStep to kForward, and a wrapper with no outbound
    // leaves it unchanged.
    WrapHandler("deepCheck", "dc", nullptr).Process(context);
    EXPECT_EQ(context->nextStep, OutboundContext::kForward);
}

TEST(ParseOutbounds, InvalidElementsAndUnknownHandlersAreSkipped) {
    hxtest::LogLines log;
    RegisterBaseOutboundCreators();
    OutboundManager manager;
    const auto outbounds = json(R"([
        {"tag":"direct","handler":"local"},
        {"tag":"proxy","handler":"tunnel","setting":{"divertType":"cn2"}},
        {"tag":7,"handler":"local"},
        "block",
        {"tag":"dc","handler":"deepCheckUnknown"},
        {"tag":"proxy","handler":"block"},
        {"handler":"block"}
    ])");
    // One bad element makes the result false, yet the valid elements are still added. A non-string
    // tag, a non-object element and a missing tag each log their JSON, and an unknown handler logs
    // its name.
    EXPECT_FALSE(ParseOutbounds(outbounds, "", manager));
    EXPECT_EQ(log.count("this outboound is invalid {\"tag\":7,\"handler\":\"local\"}"), 1u);
    EXPECT_EQ(log.count("this outboound is invalid \"block\""), 1u);
    EXPECT_EQ(log.count("this outboound is invalid {\"handler\":\"block\"}"), 1u);
    EXPECT_EQ(log.count("this handler do not support deepCheckUnknown"), 1u);
    EXPECT_EQ(manager.GetHandler("direct")->GetHandlerType(), "local");
    // Two elements with one tag: the later one is found.
    EXPECT_EQ(manager.GetHandler("proxy")->GetHandlerType(), "block");
    EXPECT_EQ(manager.GetHandler("dc"), nullptr);

    OutboundManager valid;
    EXPECT_TRUE(ParseOutbounds(json(R"([{"tag":"a","handler":"local"}])"), "", valid));
    // A document that is not an array fails outright.
    EXPECT_FALSE(ParseOutbounds(json("{}"), "", valid));
}

TEST(ParseOutbounds, DeepCheckKindHasItsOwnHandlersAndTexts) {
    hxtest::LogLines log;
    RegisterBaseOutboundCreators();
    OutboundManager manager;
    // Under kDeepCheckKind the base handlers are unknown, the log texts carry a "deep check"
    // prefix, and nothing is added.
    ParseOutbounds(json(R"([{"tag":"dc","handler":"deepCheck"},{"tag":"x","handler":"local"},{"tag":1}])"),
                   kDeepCheckKind, manager);
    EXPECT_EQ(log.count("deep check : this handler do not support deepCheck"), 1u);
    EXPECT_EQ(log.count("deep check : this handler do not support local"), 1u);
    EXPECT_EQ(log.count("deep check, this outboound is invalid {\"tag\":1}"), 1u);
    EXPECT_EQ(manager.size(), 0u);
}

}  // namespace
