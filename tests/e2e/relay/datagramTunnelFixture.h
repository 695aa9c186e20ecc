// What the datagram tunnel suites share: client, relay and server
// namespaces, hx-relay given the suite's token, dnsmasq and a UDP echo in the
// server namespace, sessions built as the control session builds them and a
// loop run on the test's thread. The engine's settings are put back after.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/buffer.h"
#include "engine/common/clientConfigure.h"
#include "engine/config/config_manager_agg.h"
#include "engine/session/session.h"
#include "platform/netif/netif.h"
#include "tests/support/background.h"
#include "tests/support/command.h"
#include "tests/support/ioPump.h"
#include "tests/support/loopedProgram.h"
#include "tests/support/netns.h"
#include "tests/support/peers/relayProcess.h"
#include "tests/support/udpEchoThread.h"

namespace hxtest {

class DatagramTunnelTest : public NetnsTest {
protected:
    using Token = uint8_t[16];

    static bool installed(const char* path) { return ::access(path, X_OK) == 0; }

    void SetUp() override {
        NetnsTest::SetUp();
        if (IsSkipped()) return;
        m_io = boost::make_shared<boost::asio::io_context>();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        auto* settings = hxproxy::ClientConfigure::instance();
        m_savedAddress = settings->m_localAddress;
        settings->m_localAddress.clear();
        hxplatform::netif::setUplinkInterface("");
    }
    void TearDown() override {
        stopWorld();
        hxproxy::ConfigManagerAgg::instance()->clearGames();
        hxproxy::ClientConfigure::instance()->m_localAddress = m_savedAddress;
        NetnsTest::TearDown();
    }
    // Sessions, programs and the relay end; again a no-op.
    void stopWorld() {
        for (auto& session : m_sessions) session->release();
        m_sessions.clear();
        m_echo.reset();
        m_programs.clear();
        if (m_relay) {
            EXPECT_EQ(m_relay->stop(), 0) << m_relay->output();
        }
        m_relay.reset();
    }

    // Client and server namespaces each linked to the relay's.
    void makeNamespaces() {
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        m_serverNs = &addNamespace();
        m_clientLink = link(*m_clientNs, *m_relayNs);
        m_serverLink = link(*m_relayNs, *m_serverNs);
    }

    // hx-relay in the relay namespace with `args` and the suite's token.
    void startRelay(std::vector<std::string> args, const Token& token) {
        char hex[33] = {};
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", token[i]);
        args.insert(args.end(), {"--token", hex});
        m_relay = std::make_unique<RelayProcess>(HX_RELAY_PATH, m_relayNs->name(), args);
    }

    // The token as a transport takes it: its first word, and the rest.
    static uint32_t tokenWord(const Token& token) {
        uint32_t word;
        std::memcpy(&word, token, 4);
        return word;
    }
    static hxproxy::BufferPtr tokenRest(const Token& token) {
        auto rest = hxproxy::BufferAllocated::create(12, 0);
        rest->write(token + 4, 12);
        return rest;
    }

    // dnsmasq on the server link with a small and a large TXT record, up once
    // the relay's namespace gets answers from it (bounded).
    void startDnsmasq() {
        std::vector<std::string> dnsmasq = {"ip",
                                            "netns",
                                            "exec",
                                            m_serverNs->name(),
                                            "dnsmasq",
                                            "-k",
                                            "-C",
                                            "/dev/null",
                                            "--no-resolv",
                                            "--no-hosts",
                                            "--bind-interfaces",
                                            "--listen-address=" + m_serverLink.addrB,
                                            "--pid-file=",
                                            "--edns-packet-max=4096",
                                            "--txt-record=small.test,hello"};
        for (int i = 0; i < 40; ++i) {
            m_records.push_back("record-" + std::to_string(i) + "-" + std::string(60, char('a' + i % 26)));
            dnsmasq.push_back("--txt-record=big.test," + m_records.back());
        }
        m_programs.push_back(std::make_unique<Background>(dnsmasq));
        bool up = false;
        for (int attempt = 0; attempt < 40 && !up; ++attempt) {
            up = runCommand({"ip", "netns", "exec", m_relayNs->name(), "dig", "@" + m_serverLink.addrB, "+time=1",
                             "+tries=1", "+short", "small.test", "TXT"})
                     .output.find("hello") != std::string::npos;
        }
        ASSERT_TRUE(up) << "dnsmasq did not come up";
    }

    // Wires input, session and output together as the control session does.
    template <typename Input, typename Output>
    std::shared_ptr<hxproxy::Session> joinSession(const std::shared_ptr<Input>& input,
                                                  const std::shared_ptr<Output>& output) {
        auto session = std::make_shared<hxproxy::Session>(m_io, input, output);
        input->setSession(session);
        output->setSession(session);
        m_sessions.push_back(session);
        return session;
    }

    bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        return runIoUntil(*m_io, done, limit);
    }

    // A program in the client namespace while this thread runs the loop.
    CommandResult runClientProgram(std::vector<std::string> argv, std::chrono::seconds limit) {
        return hxtest::runProgramWhileLooping(*m_io, m_clientNs->name(), std::move(argv), limit);
    }

    boost::shared_ptr<boost::asio::io_context> m_io;
    std::string m_savedAddress;
    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    NetNamespace* m_serverNs = nullptr;
    VethPair m_clientLink;
    VethPair m_serverLink;
    std::unique_ptr<RelayProcess> m_relay;
    std::unique_ptr<UdpEchoThread> m_echo;
    std::vector<std::unique_ptr<Background>> m_programs;
    std::vector<std::string> m_records;
    std::vector<std::shared_ptr<hxproxy::Session>> m_sessions;
};

}  // namespace hxtest
