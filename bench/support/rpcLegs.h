// The RPC benchmarks' set-up: RPC mode on an engine loop in the client
// namespace, every flow leaving through the output `makeOutput` gives, and
// two hx-rpc-client legs to the same target: one through the RPC manager,
// one direct. The including program defines HX_RPC_CLIENT_PATH.
#pragma once

#include <boost/shared_ptr.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/vethPair.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/flow/endPointAdapter.h"
#include "engine/rpc/rpcManager.h"
#include "tests/support/background.h"
#include "tests/support/netns.h"
#include "tests/support/startDocument.h"

namespace hxbench {

// The constructor parses a start document, builds and initialises an RpcManager on the loop, then
// starts both legs as background processes; the destructor drops the legs first, then
// deinitialises the manager on the loop.
class RpcLegs {
public:
    using MakeOutput = std::function<std::shared_ptr<hxproxy::OutputTransportBase>(
        boost::asio::io_context&, const hxproxy::EndPointAdapter& destination)>;

    // The RPC listener's port and the two legs'.
    static constexpr int kRpcPort = 47001;
    static constexpr int kThroughEngine = 47101;
    static constexpr int kDirect = 47102;

    // `legOptions` go before each leg's own (--udp for datagrams).
    RpcLegs(NamespaceLoop& loop, const hxtest::NetNamespace& client, MakeOutput makeOutput,
            const std::string& to, const std::vector<std::string>& legOptions)
        : m_loop(loop) {
        // The document's mode is set to 13 before parsing; the parsed config and the settings
        // below live in process-wide singletons.
        hxtest::StartDocument document;
        document.mode = 13;
        hxproxy::ConfigManagerAgg::instance()->parse(document.text());
        auto* settings = hxproxy::ClientConfigure::instance();
        settings->m_gameId = document.gameId;
        // Written before the loop runs the manager's set-up, so they are in place when initial is
        // called.
        settings->m_rpcAddress = "127.0.0.1";
        settings->m_rpcPort = kRpcPort;
        // m_up is true only if the manager's tcpPort came out as kRpcPort.
        m_loop.run([&] {
            m_manager = std::make_shared<hxproxy::RpcManager>(m_loop.io, document.gameId);
            // Every data flow the manager opens gets its output from makeOutput through DirectHub.
            m_manager->setIntermediary(std::make_shared<DirectHub>(m_loop.io, std::move(makeOutput)));
            m_manager->initial(document.gameId);
            m_up = m_manager->tcpPort() == kRpcPort;
        });
        m_throughEngine.emplace(
            leg(client, legOptions, kThroughEngine, to, {"--rpc", "127.0.0.1:" + std::to_string(kRpcPort)}));
        m_direct.emplace(leg(client, legOptions, kDirect, to, {"--direct"}));
    }
    // The legs are destroyed before the manager is deinitialised on the loop.
    ~RpcLegs() {
        m_throughEngine.reset();
        m_direct.reset();
        m_loop.run([&] {
            m_manager->deInitial();
            m_manager.reset();
        });
    }
    // Not copyable: it holds the loop by reference and its destructor tears down the manager.
    RpcLegs(const RpcLegs&) = delete;
    RpcLegs& operator=(const RpcLegs&) = delete;

    // Whether the RPC listener came up on its port.
    bool up() const { return m_up; }

private:
    class DirectHub : public hxproxy::IntermediaryBase {
    public:
        DirectHub(boost::shared_ptr<boost::asio::io_context> io, MakeOutput makeOutput)
            : m_io(std::move(io)), m_makeOutput(std::move(makeOutput)) {}
        void onTunMessage(hxproxy::TunMessageType, hxproxy::BufferPtr, uint32_t) override {}
        // Ignores the source and the third argument; builds the output for the destination on the
        // loop's io_context.
        std::shared_ptr<hxproxy::OutputTransportBase> onDataMessage(hxproxy::EndPointAdapter destination,
                                                                    hxproxy::EndPointAdapter,
                                                                    uint32_t) override {
            return m_makeOutput(*m_io, destination);
        }

    private:
        boost::shared_ptr<boost::asio::io_context> m_io;
        MakeOutput m_makeOutput;
    };

    static std::vector<std::string> leg(const hxtest::NetNamespace& client,
                                        const std::vector<std::string>& options, int port,
                                        const std::string& to, const std::vector<std::string>& mode) {
        std::vector<std::string> argv = {"ip", "netns", "exec", client.name(), HX_RPC_CLIENT_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        for (const std::string& arg :
             {std::string("--listen"), "127.0.0.1:" + std::to_string(port), std::string("--to"), to})
            argv.push_back(arg);
        argv.insert(argv.end(), mode.begin(), mode.end());
        return argv;
    }

    NamespaceLoop& m_loop;
    std::shared_ptr<hxproxy::RpcManager> m_manager;
    // Stays false unless the set-up on the loop finds the listener on kRpcPort.
    bool m_up = false;
    std::optional<hxtest::Background> m_throughEngine;
    std::optional<hxtest::Background> m_direct;
};

}  // namespace hxbench
