// Arbitrary JSON as a game's divert object through the outbound reader, the
// parser chain, the condition builder and the routing router, which then
// picks (in every pass) for a fixed set of flows and runs the picked
// handler. An array is read as a rule list alone. A pick asked twice must
// not change.
#include <rapidjson/document.h>
#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/common/clientConfigure.h"
#include "engine/dispatcher/outboundContext.h"
#include "engine/dispatcher/proxy/outboundCreatorRegister.h"
#include "engine/dispatcher/proxy/outboundHandler.h"
#include "engine/dispatcher/proxy/outboundManager.h"
#include "engine/dispatcher/router/defaultConfigParser.h"
#include "engine/dispatcher/router/hardcodeConfigParser.h"
#include "engine/dispatcher/router/nonConfigParser.h"
#include "engine/dispatcher/router/route.h"
#include "engine/dispatcher/router/routingConfig.h"
#include "engine/dispatcher/router/routingConfigParser.h"
#include "engine/dispatcher/router/routingRouter.h"
#include "engine/dispatcher/routingContext.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/geosite/geoSiteMatch.h"
#include "engine/log/nuvixLog.h"
#include "engine/netconf/routeAdapter.h"
#include "proto/geosite.pb.h"

namespace {

using namespace dispatcher;

// Parses every route it is handed, then drops it.
struct DiscardingBackend : hxproxy::RouteBackend {
    void addRoute(uint8_t, const hxproxy::IP::Route&, int32_t) override {}
    void addBlackRoute(const std::string&) override {}
};

// The buffer's capacity is the payload size plus 16 bytes, so even an empty payload gets a 16-byte
// buffer that the payload bytes are written into.
hxproxy::BufferPtr bufferOf(const std::string& bytes) {
    auto buffer = hxproxy::BufferAllocated::create(bytes.size() + 16, 0);
    buffer->write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return buffer;
}

// make_address throws on a malformed string, and every caller passes a literal. The parsed family
// picks the constructor: for example, "2001:db8::1" takes the IPv6 branch. Every endpoint gets the
// "tunnel" label and two false flags.
std::shared_ptr<hxproxy::EndPointAdapter> endpointOf(const std::string& address, uint16_t port,
                                                     uint8_t protocol) {
    const auto ip = boost::asio::ip::make_address(address);
    if (ip.is_v4())
        return std::make_shared<hxproxy::EndPointAdapter>(ip.to_v4(), port, protocol, "tunnel", false, false);
    return std::make_shared<hxproxy::EndPointAdapter>(ip.to_v6(), port, protocol, "tunnel", false, false);
}

// Built once and shared by every input: a game TCP flow with the "tls" domain, a UDP DNS query, a
// protocol-1 packet with no source, an IPv6 UDP datagram, a context made directly with a host and
// a 100-byte payload, and one with ignoreMask and nodeExclusive set.
std::vector<std::shared_ptr<RoutingContext>> fixedContexts() {
    std::vector<std::shared_ptr<RoutingContext>> contexts;
    auto src = endpointOf("192.168.1.9", 40000, 6);
    auto tls = endpointOf("10.0.0.1", 443, 6);
    tls->setDomain("tls");
    tls->m_isGame = true;
    contexts.push_back(CreateRoutingContext(src, tls, nullptr, "www.example.com"));
    // A DNS query for game.example.
    std::string query("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    query +=
        "\x04"
        "game"
        "\x07"
        "example";
    // The explicit length of 5 keeps the leading zero byte that ends the name, along with the zero
    // bytes after it.
    query += std::string("\x00\x00\x01\x00\x01", 5);
    contexts.push_back(CreateRoutingContext(endpointOf("192.168.1.9", 5353, 17),
                                            endpointOf("8.8.8.8", 53, 17), bufferOf(query), ""));
    contexts.push_back(
        CreateRoutingContext(nullptr, endpointOf("172.16.5.5", 0, 1), bufferOf("\x08\x00ping"), ""));
    contexts.push_back(
        CreateRoutingContext(src, endpointOf("2001:db8::1", 8080, 17), bufferOf("\xab\xcd"), ""));
    contexts.push_back(std::make_shared<RoutingContext>(endpointOf("10.1.2.3", 3074, 17), "host.example",
                                                        bufferOf(std::string(100, '\x29')), 3));
    auto partial = CreateRoutingContext(src, endpointOf("1.1.1.1", 53, 17), nullptr, "a.example");
    partial->ignoreMask = 0x7ff;
    partial->nodeExclusive = 1;
    contexts.push_back(partial);
    return contexts;
}

// Runs once, through the static in the entry point, and sets process-wide state that all inputs
// share.
void init() {
    auto* log = hxproxy::Singleton<hxproxy::NuvixLog>::instance();
    log->init([](const std::string&) {});
    log->setLevel(1);  // format every line, debug included
    hxproxy::ClientConfigure::instance()->m_tableIndex = 0;
    RegisterBaseOutboundCreators();

    // A geosite list with the single category "games", holding one root-domain, one regex and one
    // plain entry. It is serialised, loaded into a matcher and stored for the routing code.
    routercommon::GeoSiteList list;
    auto* site = list.add_entries();
    site->set_country_code("games");
    for (auto [type, value] : {std::pair{routercommon::Domain_Type_RootDomain, "play.example"},
                               std::pair{routercommon::Domain_Type_Regex, "^x+y$"},
                               std::pair{routercommon::Domain_Type_Plain, "game"}}) {
        auto* domain = site->add_domains();
        domain->set_type(type);
        domain->set_value(value);
    }
    auto sites = std::make_shared<Router::GeoSiteMatch>("mph");
    sites->loadGeoSiteListFromBytes(list.SerializeAsString());
    StoreGeoSiteMatch(sites);
}

// Returns the member only when both the value and the member are objects, and nullptr otherwise.
// So a divert that is not an object, or a "dispatcher" that is a string, is passed over.
const rapidjson::Value* objectMember(const rapidjson::Value& value, const char* name) {
    if (!value.IsObject()) return nullptr;
    auto it = value.FindMember(name);
    return it != value.MemberEnd() && it->value.IsObject() ? &it->value : nullptr;
}

// For one context, each kind of pick is asked twice, and a differing answer traps. Each tag from
// PickRouteByHandlerType is then looked up as a handler, and any handler found runs on a fresh
// outbound context.
void pick(const RoutingRouter& router, const std::shared_ptr<OutboundManager>& manager,
          const std::shared_ptr<RoutingContext>& context) {
    auto tagOf = [](const std::shared_ptr<Route>& route) {
        // A null route maps to a one-byte string holding a zero byte. This keeps it distinct from
        // an empty tag, so a pick that flips between null and an empty-tag route still traps.
        return route ? route->GetTag() : std::string("\0", 1);
    };
    // Pass 0 passes true to PickRouteByHandlerType and pass 1 passes false, so both settings of
    // that flag are covered.
    for (int pass = 0; pass < 2; ++pass) {
        const std::string tag = tagOf(router.PickRouteByHandlerType(context, manager, pass == 0));
        if (tagOf(router.PickRouteByHandlerType(context, manager, pass == 0)) != tag) __builtin_trap();
        if (auto handler = manager->GetHandler(tag)) {
            auto outbound = std::make_shared<OutboundContext>();
            outbound->endpoint = endpointOf("10.0.0.1", 443, 6);
            handler->Process(outbound);
        }
    }
    const std::string noLocal = tagOf(router.PickRouteNoLocal(context, manager));
    if (tagOf(router.PickRouteNoLocal(context, manager)) != noLocal) __builtin_trap();
    const std::string any = tagOf(router.PickRoute(context));
    if (tagOf(router.PickRoute(context)) != any) __builtin_trap();
}

}  // namespace

// Input that is not valid JSON is dropped. An array is wrapped into a divert object, and object
// members are read as the outbound and routing configuration. A chain of parsers fills a
// RoutingConfig, and the router built from it picks for each fixed context.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The statics run init, build the contexts and make the backend only on the first input.
    static const bool initialised = (init(), true);
    static const std::vector<std::shared_ptr<RoutingContext>> contexts = fixedContexts();
    static const auto backend = std::make_shared<DiscardingBackend>();
    (void)initialised;

    rapidjson::Document doc;
    doc.Parse(reinterpret_cast<const char*>(data), size);
    if (doc.HasParseError()) return 0;
    rapidjson::Document wrapped;
    // For an array A, the wrapper becomes {"dispatcher":{"routing":{"rules":A}}}, with three
    // default handler keys all set to "local". This constructor deep-copies doc into wrapped's
    // allocator.
    if (doc.IsArray()) {
        // A bare rule list.
        wrapped.SetObject();
        rapidjson::Value routing(rapidjson::kObjectType);
        routing.AddMember("rules", rapidjson::Value(doc, wrapped.GetAllocator()), wrapped.GetAllocator());
        rapidjson::Value dispatcherObject(rapidjson::kObjectType);
        dispatcherObject.AddMember("routing", routing, wrapped.GetAllocator());
        wrapped.AddMember("dispatcher", dispatcherObject, wrapped.GetAllocator());
        for (const char* key : {"defaultRoutingHandler", "defaultDnsHandler", "defaultDomainHandler"})
            wrapped.AddMember(rapidjson::StringRef(key), "local", wrapped.GetAllocator());
    }
    // Any value that is neither an array nor an object, such as a number, passes through as divert
    // and finds no dispatcher.
    const rapidjson::Value& divert = doc.IsArray() ? static_cast<const rapidjson::Value&>(wrapped)
                                                   : static_cast<const rapidjson::Value&>(doc);

    auto manager = std::make_shared<OutboundManager>();
    const rapidjson::Value* dispatcherObject = objectMember(divert, "dispatcher");
    if (dispatcherObject) {
        auto outbounds = dispatcherObject->FindMember("outbounds");
        if (outbounds != dispatcherObject->MemberEnd()) {
            // The outbounds are parsed twice: into the manager that the router uses, and again
            // with kDeepCheckKind into a throwaway manager.
            ParseOutbounds(outbounds->value, "", *manager);
            OutboundManager deepCheck;
            ParseOutbounds(outbounds->value, kDeepCheckKind, deepCheck);
        }
    }

    auto config = std::make_shared<RoutingConfig>();
    // The chain runs in this order: NonConfigParser, HardcodeConfigParser with a fixed IP and a
    // fixed CIDR, then RoutingConfigParser (only when dispatcher.routing is an object), then
    // DefaultConfigParser (only for an object divert). SetNext's result is the new tail.
    auto head = std::make_shared<NonConfigParser>(manager, backend);
    auto link = head->SetNext(std::make_shared<HardcodeConfigParser>(
        manager, std::vector<std::string>{"10.9.9.9"}, std::vector<std::string>{"10.8.0.0/16"}, backend));
    if (dispatcherObject && objectMember(*dispatcherObject, "routing"))
        link = link->SetNext(std::make_shared<RoutingConfigParser>(*dispatcherObject, manager, backend));
    if (divert.IsObject()) link->SetNext(std::make_shared<DefaultConfigParser>(divert, manager, backend));
    // Parsing starts at the head, and each link that was set runs on the same config.
    head->Parse(config);

    const RoutingRouter router(config);
    for (const auto& context : contexts) pick(router, manager, context);
    return 0;
}
