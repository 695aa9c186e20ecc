// JSON documents, outbound managers, route backends and contexts for the
// routing-rule suites.
#pragma once

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/dispatcher/proxy/outboundCreatorRegister.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/proxy/wrapHandler.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/netconf/routeAdapter.h"
#include "engine/tun/route.h"

namespace hxtest {

inline rapidjson::Document json(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// A manager filled from an "outbounds" array text, with the base creators.
inline std::shared_ptr<dispatcher::OutboundManager> managerOf(const std::string& outbounds) {
    dispatcher::RegisterBaseOutboundCreators();
    auto manager = std::make_shared<dispatcher::OutboundManager>();
    dispatcher::ParseOutbounds(json(outbounds), "", *manager);
    return manager;
}

// Adds a handler of the given type that runs nothing, as a deep-check
// outbound's handler is seen by the router.
inline void addTypedHandler(dispatcher::OutboundManager& manager, const std::string& type,
                            const std::string& tag) {
    manager.AddHandler(std::make_shared<dispatcher::WrapHandler>(type, tag, nullptr));
}

struct RecordingBackend : hxproxy::RouteBackend {
    void addRoute(uint8_t type, const hxproxy::IP::Route& route, int32_t) override {
        routes.push_back(std::to_string(type) + " " + route.to_string());
    }
    void addBlackRoute(const std::string&) override {}
    std::vector<std::string> routes;
};

inline std::shared_ptr<dispatcher::RoutingContext> contextTo(const std::string& dstAddr, uint16_t dstPort,
                                                             const std::string& domain = {},
                                                             uint32_t protocol = 6) {
    auto context = std::make_shared<dispatcher::RoutingContext>();
    context->dstAddr = dstAddr;
    context->dstPort = dstPort;
    context->domain = domain;
    context->protocol = protocol;
    context->srcAddr = "192.168.1.9";
    context->srcPort = 40000;
    return context;
}

}  // namespace hxtest
