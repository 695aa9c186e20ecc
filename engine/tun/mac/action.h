// One step of the system set-up, and the list that runs such steps in order.
// The tun set-up keeps one list to bring the device up and one of undo steps.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "engine/common/rc.h"

namespace hxproxy {

class Action : public RC<thread_unsafe_refcount> {
public:
    virtual ~Action() = default;
    virtual void execute(std::ostream& os) = 0;
    virtual std::string to_string() const = 0;
    // False when the last execution did not do what it was for.
    virtual bool succeeded() const { return true; }
};

class DestructorBase : public RC<thread_unsafe_refcount> {
public:
    virtual ~DestructorBase() = default;
    virtual void destroy(std::ostream& os) = 0;
};

class ActionList : public DestructorBase, public std::vector<RCPtr<Action>> {
public:
    ActionList() { reserve(16); }

    void add(const RCPtr<Action>& action) {
        if (action) push_back(action);
    }
    // Runs every action; a failing one is reported and the rest still run.
    virtual void execute(std::ostream& os);
    // The actions of the last execute that did not succeed, as text.
    const std::vector<std::string>& failures() const { return m_failures; }
    // Runs the list once, only when enabled.
    void destroy(std::ostream& os) override;

    void enable_destroy(bool state) { m_enableDestroy = state; }
    bool destroy_enabled() const { return m_enableDestroy; }

private:
    bool m_enableDestroy = false;
    std::vector<std::string> m_failures;
};

// Runs a program (absolute path first in argv) and copies its output.
class Command : public Action {
public:
    Command() = default;
    explicit Command(std::vector<std::string> argv) : argv(std::move(argv)) {}

    void execute(std::ostream& os) override;
    std::string to_string() const override;
    // The program ran and exited with status 0.
    bool succeeded() const override { return m_status == 0; }

    std::vector<std::string> argv;

private:
    int m_status = 0;
};

}  // namespace hxproxy
