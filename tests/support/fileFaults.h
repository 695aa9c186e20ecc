// Real file-system refusals for a scope: a full disk for the whole process
// (a file-size limit: a write beyond a few bytes falls short), and the
// permission bits enforced on root's calling thread as on anyone's.
#pragma once

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace hxtest {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes = 64) {
        getrlimit(RLIMIT_FSIZE, &m_saved);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &m_previous);
        struct rlimit small = m_saved;
        small.rlim_cur = bytes;
        m_set = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        sigaction(SIGXFSZ, &m_previous, nullptr);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool isSet() const { return m_set; }

private:
    struct rlimit m_saved {};
    struct sigaction m_previous {};
    bool m_set = false;
};

// Drops the capabilities that let root read, write and search past the
// permission bits, from the calling thread only (capabilities are per
// thread); they come back at the end of the scope.
class PermissionBitsEnforced {
public:
    PermissionBitsEnforced() {
        if (::geteuid() != 0) {
            m_enforced = true;  // they are already
            return;
        }
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        if (::syscall(SYS_capget, &header, m_saved) != 0) return;
        __user_cap_data_struct dropped[2];
        std::memcpy(dropped, m_saved, sizeof dropped);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            dropped[cap / 32].effective &= ~(1u << (cap % 32));
        m_dropped = m_enforced = ::syscall(SYS_capset, &header, dropped) == 0;
    }
    ~PermissionBitsEnforced() {
        if (!m_dropped) return;
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capset, &header, m_saved);
    }
    PermissionBitsEnforced(const PermissionBitsEnforced&) = delete;
    PermissionBitsEnforced& operator=(const PermissionBitsEnforced&) = delete;
    bool isEnforced() const { return m_enforced; }

private:
    __user_cap_data_struct m_saved[2]{};
    bool m_dropped = false;
    bool m_enforced = false;
};

}  // namespace hxtest
