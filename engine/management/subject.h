// A non-owning observer list: observers must outlive their attachment.
#pragma once

#include <algorithm>
#include <vector>

namespace hxproxy {

// Observers attach to a Subject (by plain pointer) and are called by its
// notify, on the thread that notifies (the session-information manager's:
// the engine's loop). An observer detaches before it goes.
class Observer {
public:
    // Something the subject holds changed; read it from the subject during
    // the call. Must not destroy the subject.
    virtual void update() = 0;

protected:
    ~Observer() = default;
};

class Subject {
public:
    virtual ~Subject() = default;

    void attach(Observer* observer) { m_observers.push_back(observer); }
    void notify() {
        // A copy, so an observer that attaches or detaches does not upset the walk.
        auto observers = m_observers;
        for (Observer* observer : observers) {
            if (observer) observer->update();
        }
    }
    void detachAll() { m_observers.clear(); }
    // An observer that goes away before the list is emptied takes itself out.
    void detach(Observer* observer) { std::erase(m_observers, observer); }
    size_t observerCount() const { return m_observers.size(); }
    bool isAttached(const Observer* observer) const {
        return std::find(m_observers.begin(), m_observers.end(), observer) != m_observers.end();
    }

private:
    std::vector<Observer*> m_observers;
};

}  // namespace hxproxy
