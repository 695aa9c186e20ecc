#include "engine/divert/singleMmdbAdapterWrapper.h"

#include <utility>

#include "engine/divert/mmdbAdapter.h"

namespace hxproxy {

SingleMmdbAdapterWrapper::~SingleMmdbAdapterWrapper() = default;

void SingleMmdbAdapterWrapper::load(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_initialized && m_path == path) return;
    }
    // Opening maps the file; lookups go on with the old database meanwhile.
    auto opened = std::make_shared<MmdbAdapter>(path);
    std::shared_ptr<MmdbAdapter> previous;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_initialized = true;
        m_path = path;
        previous = std::exchange(m_adapter, std::move(opened));
    }
    // The last reference to the old database may be dropped here, unmapping
    // it outside the lock.
}

bool SingleMmdbAdapterWrapper::isInitialized() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_initialized;
}

std::string SingleMmdbAdapterWrapper::loadedPath() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_path;
}

std::shared_ptr<MmdbAdapter> SingleMmdbAdapterWrapper::adapter() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_adapter;
}

std::string SingleMmdbAdapterWrapper::lookupCountry(const std::string& address) const {
    const std::shared_ptr<MmdbAdapter> current = adapter();
    return current ? current->lookupCountry(address) : std::string();
}

}  // namespace hxproxy
