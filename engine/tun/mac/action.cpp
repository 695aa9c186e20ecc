/*
 * Runs set-up steps and records which ones failed. ActionList::execute gives each action the same
 * output stream, and destroy runs the list once as undo after enable_destroy(true). Command prints
 * its argument line, runs the program with stdout and stderr combined, and copies the output to
 * the stream.
 */
#include "engine/tun/mac/action.h"

#include <exception>

#include "engine/tun/mac/process.h"

namespace hxproxy {

void ActionList::execute(std::ostream& os) {
    // Failures describe only this run.
    m_failures.clear();
    for (auto& action : *this) {
        try {
            action->execute(os);
        } catch (const std::exception& e) {
            os << "action exception: " << e.what() << std::endl;
        }
        if (!action->succeeded()) m_failures.push_back(action->to_string());
    }
}

void ActionList::destroy(std::ostream& os) {
    if (!m_enableDestroy) return;
    execute(os);
    // Cleared after the run, so a second destroy does nothing until enable_destroy(true) is called
    // again.
    m_enableDestroy = false;
}

std::string Command::to_string() const {
    std::string text;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) text += ' ';
        text += argv[i];
    }
    return text;
}

void Command::execute(std::ostream& os) {
    if (argv.empty()) {
        os << "Error: command called with empty argv" << std::endl;
        m_status = -1;
        return;
    }
    os << to_string() << std::endl;
    RedirectPipe::InOut inout;
    m_status = -1;  // stays so when system_cmd throws
    m_status = system_cmd(argv[0], argv, nullptr, inout, RedirectPipe::COMBINE_OUT_ERR);
    // A negative status means the program could not be run; any captured output is still written.
    if (m_status < 0) os << "Error: command failed to execute" << std::endl;
    os << inout.out;
}

}  // namespace hxproxy
