// The engine client's callback interface, held as a raw pointer by control
// sessions and the detection managers.
#pragma once

#include <cstdint>
#include <string>

namespace hxproxy {

//
// The engine client implements it and outlives every holder: it creates
// the control sessions and managers of a run and releases them before its
// own end, so the raw pointer needs no lock. Calls come on the engine's
// loop. Texts are borrowed for the call.
class clientSessionDelegator {
public:
    // A control session of `mode` logged in for `gameId` (every login,
    // reconnects included); the client starts data processing on the first.
    virtual void onSessionConnected(uint32_t mode, uint32_t gameId) = 0;
    // A control session of `mode` began a new login for `gameId`: the first
    // one (after onSessionConnected), a fresh sign-in, a login on another
    // server of the line; not a token re-login that kept the old one. The
    // flows of the login before have ended. A session tells once it is in
    // service under the new login; a hop session does not wait for its
    // multi-link paths, which join the login's flows as they come into
    // service. The session may leave service again before a task the call
    // posts runs. Every session of the game tells of its own logins.
    // Default: nothing.
    virtual void onSessionSignedIn(uint32_t mode, uint32_t gameId) {
        (void)mode;
        (void)gameId;
    }
    // The main control session ended for good; the client stops the run.
    virtual void onSessionClosed() = 0;
    // One event for the front: `code` (its text is looked up when `message`
    // is empty), `eventName`, `value` (a game id, or -1 for all), `extra`.
    virtual void uploadEvent(uint32_t code, const std::string& eventName, int32_t value,
                             const std::string& extra, const std::string& message) = 0;
    // One report for the front: a type code, its name and its text.
    virtual void uploadMessage(uint32_t type, const std::string& name, const std::string& text) = 0;

protected:
    ~clientSessionDelegator() = default;
};

}  // namespace hxproxy
