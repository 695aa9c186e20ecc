// The process-wide client TLS context of every relay connection: TLS 1.2
// only, no compression, peer verification against the trust anchor named by
// the client settings (ClientConfigure::m_tlsCaFile). The trust anchor is
// loaded once and the context rebuilt only when the setting names another
// file; each connection owns nothing but its SSL object.
//
// Threads: any; the context is handed out under a lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "engine/log/singleton.h"

namespace boost::asio::ssl {
class context;
}

namespace hxproxy {

class TlsContext : public Singleton<TlsContext> {
public:
    // The context for the current setting. Holders keep theirs alive, so a
    // rebuilt context never pulls one from under a running connection. When
    // the trust anchor cannot be loaded the context trusts nothing and every
    // handshake fails verification (tried again on the next call).
    std::shared_ptr<boost::asio::ssl::context> clientContext();

private:
    std::shared_ptr<boost::asio::ssl::context> build(const std::string& caFile, bool& loaded) const;

    std::mutex m_mutex;
    std::shared_ptr<boost::asio::ssl::context> m_context;
    std::string m_caFile;
    bool m_loaded = false;
};

}  // namespace hxproxy
