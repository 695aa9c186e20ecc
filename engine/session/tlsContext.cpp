/*
 * Builds and caches the client TLS context shared by relay connections. clientContext reads the CA
 * file setting, then under m_mutex returns the cached context if it loaded its trust anchor from
 * that same file, and otherwise builds a new one through build and caches it with its file and
 * load result.
 */
#include "engine/session/tlsContext.h"

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"

namespace hxproxy {

std::shared_ptr<boost::asio::ssl::context> TlsContext::clientContext() {
    // The setting is read before taking the lock.
    const std::string caFile = ClientConfigure::instance()->m_tlsCaFile;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A failed load leaves m_loaded false, so every call rebuilds and retries the file.
    if (m_context && m_loaded && caFile == m_caFile) return m_context;
    bool loaded = false;
    auto context = build(caFile, loaded);
    // Replacing the cached pointer drops only the cache's reference.
    m_context = std::move(context);
    m_caFile = caFile;
    m_loaded = loaded;
    return m_context;
}

std::shared_ptr<boost::asio::ssl::context> TlsContext::build(const std::string& caFile, bool& loaded) const {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    // The relays speak TLS 1.2.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
    // Compression is off in every context built here.
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    // Verification is on from the start: a connection that sets no name
    // still checks the chain.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    boost::system::error_code ec;
    context->load_verify_file(caFile, ec);
    // On failure the context is still returned, with no trust anchor loaded.
    loaded = !ec;
    if (ec) {
        HXLOG_ERROR("tls trust anchor not loaded, file:%s, error:%s", caFile.c_str(), ec.message().c_str());
    } else {
        HXLOG_INFO("tls trust anchor loaded, file:%s", caFile.c_str());
    }
    return context;
}

}  // namespace hxproxy
