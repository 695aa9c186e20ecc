// The process's descriptor limit lowered to its lowest free descriptor, so
// that the next socket, accept or file it opens fails with EMFILE; the limit
// comes back with restore() or at the end of the scope. Descriptors opened
// before keep working.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace hxtest {

class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        if (getrlimit(RLIMIT_NOFILE, &m_saved) != 0) return;
        const int lowest = ::dup(0);
        if (lowest < 0) return;
        ::close(lowest);
        rlimit lowered = m_saved;
        lowered.rlim_cur = static_cast<rlim_t>(lowest);
        m_lowered = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorsExhausted() { restore(); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool lowered() const { return m_lowered; }
    bool restore() {
        if (!m_lowered) return true;
        m_lowered = false;
        return setrlimit(RLIMIT_NOFILE, &m_saved) == 0;
    }

private:
    rlimit m_saved{};
    bool m_lowered = false;
};

}  // namespace hxtest
