// The process-wide GeoIP database that the address rules consult, loaded by
// the dispatchers and replaced when one names another file.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace hxproxy {

class MmdbAdapter;

class SingleMmdbAdapterWrapper {
public:
    // Reached through Singleton<SingleMmdbAdapterWrapper>::instance().
    SingleMmdbAdapterWrapper() = default;
    ~SingleMmdbAdapterWrapper();
    SingleMmdbAdapterWrapper(const SingleMmdbAdapterWrapper&) = delete;
    SingleMmdbAdapterWrapper& operator=(const SingleMmdbAdapterWrapper&) = delete;

    // Opens the database unless that path is the one loaded. The adapter is
    // kept even when its file did not open (its lookups then find nothing).
    void load(const std::string& path);

    bool isInitialized() const;
    std::string loadedPath() const;
    // The current adapter, or null. Holding the pointer keeps the database
    // mapped while a concurrent load replaces it.
    std::shared_ptr<MmdbAdapter> adapter() const;
    // Country text of the address; empty when nothing is loaded or found.
    std::string lookupCountry(const std::string& address) const;

private:
    mutable std::mutex m_mutex;
    bool m_initialized = false;
    std::string m_path;
    std::shared_ptr<MmdbAdapter> m_adapter;
};

}  // namespace hxproxy
