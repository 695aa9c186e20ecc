// A control session between two namespaces of its own: the client's, where
// the test thread stays so that the session's sockets and probe threads
// live there, and the relay's, linked to it.
#pragma once

#include <optional>

#include "tests/support/netns.h"
#include "tests/unit/engine/session/controlSessionFixture.h"

namespace hxtest {

class ControlSessionNetnsFixture : public ControlSessionFixtureOn<NetnsTest> {
protected:
    void SetUp() override {
        ControlSessionFixtureOn<NetnsTest>::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_clientNs = &addNamespace();
        m_relayNs = &addNamespace();
        m_link = link(*m_clientNs, *m_relayNs);
        m_inClient.emplace(*m_clientNs);
    }
    void TearDown() override {
        tearDownSession();
        m_inClient.reset();
        ControlSessionFixtureOn<NetnsTest>::TearDown();
    }

    NetNamespace* m_clientNs = nullptr;
    NetNamespace* m_relayNs = nullptr;
    VethPair m_link;
    std::optional<NetNamespace::Enter> m_inClient;
};

}  // namespace hxtest
