// The interface through which the helper's front drives the engine.
//
// Order of one run: initial; start (which runs the engine until it ends);
// while start runs, startDivert once and any of pause, resume, the game and
// configuration operations, getConnectInfo; stop ends the run and start
// returns; deInitial after start has returned. initial may follow again for
// the next run. The front keeps the engine (shared) for the helper's life.
//
// Threads: start runs the engine's loop on the calling thread (the front's
// start worker) and returns only when the loop has ended. Every other call
// comes from other front threads while start runs: stop, pause, resume, the
// game and configuration operations post their work into the loop and
// return at once; startDivert waits until the loop has run it. initial and
// deInitial run on the caller's thread with no start running. Texts passed
// by const reference are borrowed for the call; the engine copies what it
// keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/client/connectInfo.h"

namespace hxproxy {

class TunBuilderBase;

// A named request of a host, answered in place.
struct EngineCommand {
    enum class Name {
        // Blocks until the engine's loop has ended, 15 s at most.
        waitingToStop,
        // The userspace stack's verdict for a DNS request about `host`.
        dnsRequestDispatch,
        // The userspace stack's route for the domain `host`.
        dnsResponseDispatch,
    };
    Name name = Name::waitingToStop;
    std::string host;
    // The answer of the dispatch commands; left unchanged when the engine
    // does not answer (no game, a mode without the userspace stack).
    std::string verdict;
};

class VpnClientBase {
public:
    using LogCallback = std::function<void(const std::string&)>;
    // (socket descriptor, mobile network): called on the loop for each new
    // socket towards a relay or probe target; the answer is ignored.
    using StartCallback = std::function<bool(int32_t, bool)>;

    virtual ~VpnClientBase() = default;
    // Runs one acceleration from the start document `config`. The text is
    // mutable because the start's configuration pass rewrites it in place
    // and the later steps read the rewritten text; the caller's copy is
    // changed. `tunBuilder` (may be null, not owned) must live until start
    // returns; `startCallback` (may be empty) is copied. True when the loop
    // ran and ended normally, false on every failure. Not reentrant.
    virtual bool start(std::string& config, TunBuilderBase* tunBuilder,
                       const StartCallback& startCallback) = 0;
    // Asks a running (or starting) start to end; without one, nothing.
    virtual void stop() = 0;
    // Prepares the next start; `logCallback` (copied) receives every engine
    // log line from then on, on the thread that logs, and must not log
    // through the engine itself.
    virtual void initial(const LogCallback& logCallback) = 0;
    // Pause and resume the control sessions; false when no loop runs.
    virtual bool pause() = 0;
    virtual bool resume(const std::string& localIp) = 0;
    // Applies the divert document once per start: true when the divert
    // runs (also when it already did), false when it was refused or the run
    // ended first.
    virtual bool startDivert(const std::string& config) = 0;
    // Releases what the last run left; the engine is idle afterwards.
    virtual void deInitial() = 0;
    // A copy of the device's connect record; empty while stopping or idle.
    virtual ConnectInfo getConnectInfo() = 0;
    virtual void switchCn2Download(bool on) = 0;
    // Game operations (JSON texts), posted into the running loop.
    virtual void addGame(const std::string& text) = 0;
    virtual void deleteGame(const std::string& text) = 0;
    // A runtime-configuration message (JSON text), posted into the loop.
    virtual void setConfig(const std::string& text) = 0;
    // Runs `command` on the caller's thread; answers go into it.
    virtual void handleCommand(EngineCommand& command) = 0;
};

}  // namespace hxproxy
