// A game's packet filter configured without the divert record (so no
// host-override worker starts): DNS rules, answer replacements of every key
// kind and a five-tuple template, for the DNS and operations fuzzers.
#pragma once

#include <rapidjson/document.h>

#include <memory>
#include <set>
#include <string>

#include "engine/config/game/node/origin/acc_node_e.h"
#include "engine/divert/packetFilter.h"
#include "engine/divert/quintupleRouteManager.h"

namespace hxfuzz {

// The configuration documents are parsed once: each parse costs a fresh
// block of the JSON allocator, which dominated a fuzz run.
inline const rapidjson::Document& nodeDocument() {
    static const rapidjson::Document* document = [] {
        auto* d = new rapidjson::Document;
        d->Parse(R"({"client":{"mode":2},"server":{"address":"192.0.2.10","port":443},"gl_game_area":"main"})");
        return d;
    }();
    return *document;
}

inline const rapidjson::Document& replacementsDocument() {
    static const rapidjson::Document* document = [] {
        auto* d = new rapidjson::Document;
        d->Parse(R"({"dnsResponseReplace":[
        {"domain":"a","ip":"203.0.113.1"},
        {"domain":"both.test","ip":"203.0.113.2","ipv6":"2001:db8::2"},
        {"domain":"*.wild","ipv6":"2001:db8::3"},
        {"domain":"*.","ip":"203.0.113.4"}]})");
        return d;
    }();
    return *document;
}

inline std::shared_ptr<hxproxy::PacketFilter> configuredFilter(uint32_t gameId) {
    auto filter = std::make_shared<hxproxy::PacketFilter>(gameId);
    auto accNode = std::make_shared<hxproxy::AccNodeE>();
    if (accNode->parse(nodeDocument())) {
        filter->createQuintupleRouteManager(accNode);
        filter->parseServerIps(accNode);
    }
    filter->parseAnswerReplacements(replacementsDocument());
    filter->setDnsVector("local", {"a", "example.com"}, true);
    filter->setDnsVector("jp", {"a", "both.test", "wild"}, false);
    filter->setDnsVector("cn2", {"line.test"}, false);
    hxproxy::QuintupleRoute rule;
    rule.protocol = 6;
    rule.destPort = 443;
    rule.outTag = "hk";
    rule.computePriority();
    if (auto tuples = filter->getQuintupleRouteManager()) tuples->addDomainRoute("a", rule);
    return filter;
}

}  // namespace hxfuzz
