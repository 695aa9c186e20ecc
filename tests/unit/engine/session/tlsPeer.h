// A TLS 1.2 server on loopback for stream tests: accepts one connection on
// its own thread, completes the server handshake with a per-run certificate
// and then runs a blocking script. The connection stays open until the peer
// is destroyed.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/support/peers/testCertificates.h"

namespace hxtest {

class TlsPeer {
public:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
    using Script = std::function<void(Stream&)>;

    // Listens on `ip` with a certificate whose IP SAN is `certIp`.
    explicit TlsPeer(Script script, const std::string& ip = "127.0.0.1",
                     const std::string& certIp = "127.0.0.1")
        : m_context(boost::asio::ssl::context::tls_server),
          m_acceptor(m_io, {boost::asio::ip::make_address(ip), 0}),
          m_script(std::move(script)) {
        const auto& cert = TestCertificates::perRun().server(certIp, "relay.hx.test");
        SSL_CTX_set_min_proto_version(m_context.native_handle(), TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_context.native_handle(), TLS1_2_VERSION);
        m_context.use_certificate_chain_file(cert.certFile);
        m_context.use_private_key_file(cert.keyFile, boost::asio::ssl::context::pem);
        m_thread = std::thread([this] { serve(); });
    }

    ~TlsPeer() {
        // Wakes a blocking accept or read, then lets the thread end.
        ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
        if (const int fd = m_connection.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_stopped.notify_all();
        m_thread.join();
    }

    boost::asio::ip::tcp::endpoint endpoint() const { return m_acceptor.local_endpoint(); }
    bool scriptDone() const { return m_scriptDone; }

private:
    void serve() {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket socket(m_io);
        m_acceptor.accept(socket, ec);
        if (ec) return;
        Stream stream(std::move(socket), m_context);
        m_connection = stream.next_layer().native_handle();
        stream.handshake(Stream::server, ec);
        if (!ec && m_script) m_script(stream);
        m_scriptDone = true;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopped.wait(lock, [this] { return m_stop; });
        m_connection = -1;
    }

    boost::asio::io_context m_io;
    boost::asio::ssl::context m_context;
    boost::asio::ip::tcp::acceptor m_acceptor;
    Script m_script;
    std::atomic<int> m_connection{-1};
    std::atomic<bool> m_scriptDone{false};
    std::mutex m_mutex;
    std::condition_variable m_stopped;
    bool m_stop = false;
    std::thread m_thread;
};

}  // namespace hxtest
