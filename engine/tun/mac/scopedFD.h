// Owns one file descriptor and closes it when dropped.
#pragma once

#include <unistd.h>

namespace hxproxy {

class ScopedFD {
public:
    ScopedFD() = default;
    explicit ScopedFD(int fd) : m_fd(fd) {}
    ScopedFD(const ScopedFD&) = delete;
    ScopedFD& operator=(const ScopedFD&) = delete;
    ScopedFD(ScopedFD&& other) noexcept : m_fd(other.release()) {}
    ScopedFD& operator=(ScopedFD&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~ScopedFD() { close(); }

    int operator()() const { return m_fd; }
    bool defined() const { return m_fd >= 0; }

    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes the held descriptor (if any) and takes fd.
    void reset(int fd = -1) {
        close();
        m_fd = fd;
    }
    // True when nothing was held or the close succeeded.
    bool close() {
        if (m_fd < 0) return true;
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc == 0;
    }

private:
    int m_fd = -1;
};

}  // namespace hxproxy
