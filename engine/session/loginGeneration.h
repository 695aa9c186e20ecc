// The logins of one control object, counted. A login that replaces the one
// before (a fresh sign-in after a lost one, a sign-in on another server of
// the line) starts a new generation; a token re-login the relay accepts
// keeps it. Whatever is bound to a login (a flow announced under its token
// to its server, a probe of its relay) watches the generation and is told
// once when that login is replaced or given up: the relay that knew it is
// gone or holds nothing of the new one. What only stands in while the object is out of
// service (a flow another session took meanwhile) is told at the object's
// next return to service instead, a token re-login the relay accepts
// included.
//
// Threads: any thread may watch or advance; the watchers run on the thread
// that advances (the engine's loop for the control objects), outside the
// lock, so a watcher may watch again or read the generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace hxproxy {

class LoginGeneration {
public:
    using OnReplaced = std::function<void()>;

    uint64_t current() const;
    // `onReplaced` runs once, at the next advance, while `owner` lives (it
    // is held for the call). Returns the generation it is bound to.
    uint64_t watch(std::weak_ptr<const void> owner, OnReplaced onReplaced);
    // The same with a member function of the owner.
    template <typename Owner>
    uint64_t watch(const std::shared_ptr<Owner>& owner, void (Owner::*onReplaced)()) {
        Owner* raw = owner.get();
        return watch(std::weak_ptr<const void>(owner), [raw, onReplaced] { (raw->*onReplaced)(); });
    }
    // `onBack` runs once, at the object's next return to service (a new
    // login, or the current one taken up again), while `owner` lives.
    uint64_t watchUntilBack(std::weak_ptr<const void> owner, OnReplaced onBack);
    // The watchers of the next return still waiting whose owners live.
    size_t returnWatchers() const;
    // A new login replaced the current one: the watchers still alive are
    // told, then forgotten. Returns the new generation.
    uint64_t advance();
    // The object is back in service under its current login: only the
    // watchers of its return are told; what is bound to the login stays.
    void backInService();
    // The object gave its login up and signs in no more by itself: what is
    // bound to the login is told, as at an advance; what stands in for the
    // object, now the only way, stays until the object is back in service.
    // Returns the new generation.
    uint64_t giveUp();

private:
    struct Watcher {
        std::weak_ptr<const void> owner;
        OnReplaced onReplaced;
        bool untilBack = false;
    };
    uint64_t add(Watcher watcher);
    // Takes out the watchers of the return (`untilBack`) or of the login.
    std::vector<Watcher> takeLocked(bool untilBack);
    static void tell(std::vector<Watcher>& told);
    // Drops the watchers whose owner is gone, so that flows ended without a
    // new login do not pile up.
    void pruneLocked();

    mutable std::mutex m_mutex;
    uint64_t m_current = 0;
    std::vector<Watcher> m_watchers;
    size_t m_pruneAt = 64;
};

// The login a flow rides, as whoever holds the flow remembers it: it can
// tell later whether a new login replaced that one.
struct BoundLogin {
    std::weak_ptr<const LoginGeneration> logins;
    uint64_t login = 0;

    bool isBound() const { return login != 0; }
    // A later login replaced it, its control object is gone, or it names
    // none.
    bool isReplaced() const {
        const std::shared_ptr<const LoginGeneration> held = logins.lock();
        return !held || held->current() != login;
    }
};

}  // namespace hxproxy
