/*
 * Performs one HTTP or HTTPS POST on a caller's io_context and reports one Result (code 0 with the
 * body, or 1 with a message) through the completion. post parses the URL, builds the request, arms
 * a deadline and starts resolving. From there each handler chains to the next: resolve, then TLS
 * setup or a plain socket, then connect to each endpoint in turn, then handshake, write, read and
 * the status check. Every handler holds a shared_ptr to the client, so the client lives until the
 * chain ends. State's done flag lets complete run only once, and each later handler returns early
 * once it is set by the deadline, an error or success.
 */
#include "engine/ping/httpClient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "engine/common/asioTimer.h"
#include "engine/common/clientConfigure.h"
#include "engine/log/nuvixLog.h"
#include "engine/session/tlsContext.h"
#include "platform/netif/netif.h"

namespace hxproxy {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Kept out of the header behind m_state. Exactly one of socket and sslStream is emplaced, chosen
// by the scheme, and https() picks which one is used.
struct HttpClient::State {
    explicit State(boost::asio::io_context& io)
        : io(io), resolver(io), deadline(std::make_shared<AsioTimer>(io)) {}
    boost::asio::io_context& io;
    UrlInfo url;
    tcp::resolver resolver;
    tcp::resolver::results_type endpoints;
    tcp::resolver::results_type::const_iterator next;
    std::optional<tcp::socket> socket;
    std::shared_ptr<boost::asio::ssl::context> sslContext;
    std::optional<boost::asio::ssl::stream<tcp::socket>> sslStream;
    http::request<http::string_body> request;
    std::optional<http::response_parser<http::string_body>> parser;
    boost::beast::flat_buffer buffer;
    std::shared_ptr<AsioTimer> deadline;
    Completion completion;
    bool done = false;
    bool timedOut = false;

    bool https() const { return url.scheme == "https"; }
    // The TCP socket under either transport, so connect and close code works the same for http and
    // https.
    tcp::socket& lowest() { return https() ? sslStream->next_layer() : *socket; }
};

std::shared_ptr<HttpClient> HttpClient::create(boost::asio::io_context& io) {
    // Handlers take shared_from_this, so a client must be owned by a shared_ptr before post is
    // called.
    return std::shared_ptr<HttpClient>(new HttpClient(io));
}

HttpClient::HttpClient(boost::asio::io_context& io) : m_state(std::make_unique<State>(io)) {}

HttpClient::~HttpClient() {
    if (m_state->deadline) {
        // The deadline is stopped and cancelled as in complete, so a pending wait cannot call
        // onDeadline on a client being destroyed.
        m_state->deadline->setStopped(true);
        m_state->deadline->cancel();
    }
}

bool HttpClient::parseUrl(UrlInfo& info) {
    const std::string& url = info.url;
    if (url.empty()) return false;
    size_t hostStart = 0;
    if (url.rfind("https://", 0) == 0) {
        info.scheme = "https";
        hostStart = 8;
    } else if (url.rfind("http://", 0) == 0) {
        info.scheme = "http";
        hostStart = 7;
    } else if (url.find("://") != std::string::npos) {
        return false;
    } else {
        info.scheme = "http";
    }
    const size_t slash = url.find('/', hostStart);
    if (slash == std::string::npos) return false;
    std::string authority = url.substr(hostStart, slash - hostStart);
    // An explicit port is the service to connect to, not part of the name.
    const size_t colon = authority.rfind(':');
    // An authority containing ']' is left whole, so the colons of a bracketed IPv6 literal are not
    // taken as a port.
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        std::string port = authority.substr(colon + 1);
        // Allowing at most five digits keeps stoul in range before the value check; "0", "70000"
        // and "80a" are all rejected.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(port) == 0 || std::stoul(port) > 65535) {
            return false;
        }
        info.port = port;
        authority.resize(colon);
    }
    if (authority.empty()) return false;
    info.host = authority;
    // The '?' is searched for only after the path's first slash, so a '?' can never land in the
    // host.
    const size_t question = url.find('?', slash);
    if (question == std::string::npos) {
        info.target = url.substr(slash);
        info.query.clear();
    } else {
        info.target = url.substr(slash, question - slash);
        info.query = url.substr(question + 1);
    }
    info.valid = true;
    return true;
}

void HttpClient::post(const std::string& url, const std::string& body, Completion completion) {
    State& s = *m_state;
    // The completion is stored first, so even a bad URL reports through complete.
    s.completion = std::move(completion);
    // A fresh UrlInfo stops a port or query from an earlier post carrying into this one.
    s.url = UrlInfo{};
    s.url.url = url;
    if (!parseUrl(s.url)) {
        HXLOG_ERROR("url invalid: %s", url.c_str());
        complete(1, "url invalid");
        return;
    }
    s.request = {};
    s.request.method(http::verb::post);
    s.request.target(s.url.target);
    s.request.version(11);
    s.request.set(http::field::host, s.url.hostField());
    s.request.set(http::field::accept, "*/*");
    s.request.set(http::field::user_agent, "Boost.Beast/144");
    s.request.set(http::field::content_type, "application/json");
    s.request.set(http::field::content_length, std::to_string(body.size()));
    s.request.set(http::field::connection, "close");
    s.request.set("Login-Credential", ClientConfigure::instance()->m_loginToken);
    s.request.body() = body;
    s.request.prepare_payload();

    auto self = shared_from_this();
    // kDeadlineMs is scaled by 1024/1000 before it is handed to the timer, so 5000 becomes 5120.
    // The one deadline covers every step from resolving to reading.
    s.deadline->async_wait(TimeType(static_cast<int64_t>(kDeadlineMs) * 1024 / 1000),
                           [self](const boost::system::error_code& error) {
                               // Only a real expiry acts; the cancel in complete arrives with an
                               // error and is ignored.
                               if (!error) self->onDeadline();
                           });
    s.resolver.async_resolve(
        s.url.host, s.url.service(),
        [self](const boost::system::error_code& error, tcp::resolver::results_type results) {
            // The results are stored even on error; onResolve checks the error before using them.
            self->m_state->endpoints = std::move(results);
            self->onResolve(error ? error.message() : std::string());
        });
}

void HttpClient::onDeadline() {
    State& s = *m_state;
    if (s.done) return;
    // Closing the sockets makes the pending operations finish with errors; their handlers find
    // done set and return.
    s.timedOut = true;
    HXLOG_ERROR("http exchange timeout: %s", s.url.url.c_str());
    s.resolver.cancel();
    boost::system::error_code ignored;
    if (s.socket) s.socket->close(ignored);
    if (s.sslStream) s.sslStream->next_layer().close(ignored);
    complete(1, "timeout");
}

void HttpClient::fail(const char* step, const std::string& error) {
    // An error after the exchange has finished, for example one caused by the deadline's close, is
    // neither logged nor reported.
    if (m_state->done) return;
    HXLOG_ERROR("%s error: %s", step, error.c_str());
    complete(1, error);
}

void HttpClient::complete(int code, const std::string& message) {
    State& s = *m_state;
    if (s.done) return;
    s.done = true;
    s.deadline->setStopped(true);
    s.deadline->cancel();
    // The completion is moved out and done is set before it runs, so a completion that re-enters
    // the client cannot fire twice.
    Completion completion = std::move(s.completion);
    s.completion = nullptr;
    if (completion) completion(Result{code, message});
}

void HttpClient::onResolve(const std::string& error) {
    State& s = *m_state;
    if (s.done) return;
    if (!error.empty()) return fail("resolve", error);
    if (s.https()) {
        s.sslContext = TlsContext::instance()->clientContext();
        s.sslStream.emplace(s.io, *s.sslContext);
        SSL* ssl = s.sslStream->native_handle();
        boost::system::error_code ec;
        (void)boost::asio::ip::make_address(s.url.host, ec);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (!ec) {
            // An address is checked against the certificate's IP SANs; no SNI.
            X509_VERIFY_PARAM_set1_ip_asc(param, s.url.host.c_str());
        } else {
            // A name is checked as a hostname with no partial wildcards and is also sent as SNI.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl, s.url.host.c_str());
            SSL_set_tlsext_host_name(ssl, s.url.host.c_str());
        }
        // SSL_VERIFY_PEER without a callback makes the handshake fail when the chain or the name
        // does not verify.
        SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    } else {
        s.socket.emplace(s.io);
    }
    s.next = s.endpoints.begin();
    connectNext();
}

void HttpClient::connectNext() {
    State& s = *m_state;
    if (s.next == s.endpoints.end()) return fail("connect", "no endpoint reachable");
    const tcp::endpoint endpoint = s.next->endpoint();
    // next is advanced before the async connect, so the handler can tell whether another endpoint
    // remains.
    ++s.next;
    tcp::socket& socket = s.lowest();
    boost::system::error_code ec;
    // The same socket object is reused for each endpoint, so the previous attempt's socket is
    // closed first.
    if (socket.is_open()) socket.close(ec);
    socket.open(endpoint.protocol(), ec);
    if (ec) return fail("connect", ec.message());
    // Loopback stays on loopback; anything else leaves by the uplink.
    if (!endpoint.address().is_loopback()) hxplatform::netif::bindToUplink(socket.native_handle());
    auto self = shared_from_this();
    socket.async_connect(endpoint, [self](const boost::system::error_code& error) {
        State& st = *self->m_state;
        if (st.done) return;
        // A failure is retried on the next endpoint while one remains. Only the last endpoint's
        // error reaches onConnect and becomes the reported failure.
        if (error && st.next != st.endpoints.end()) return self->connectNext();
        self->onConnect(error ? error.message() : std::string());
    });
}

void HttpClient::onConnect(const std::string& error) {
    State& s = *m_state;
    if (s.done) return;
    if (!error.empty()) return fail("connect", error);
    auto self = shared_from_this();
    if (s.https()) {
        s.sslStream->async_handshake(boost::asio::ssl::stream_base::client,
                                     [self](const boost::system::error_code& e) {
                                         self->onHandshake(e ? e.message() : std::string());
                                     });
        return;
    }
    http::async_write(*s.socket, s.request, [self](const boost::system::error_code& e, size_t) {
        self->onWrite(e ? e.message() : std::string());
    });
}

void HttpClient::onHandshake(const std::string& error) {
    State& s = *m_state;
    if (s.done) return;
    if (!error.empty()) return fail("handshake", error);
    auto self = shared_from_this();
    http::async_write(*s.sslStream, s.request, [self](const boost::system::error_code& e, size_t) {
        self->onWrite(e ? e.message() : std::string());
    });
}

void HttpClient::onWrite(const std::string& error) {
    State& s = *m_state;
    if (s.done) return;
    if (!error.empty()) return fail("write", error);
    // A fresh parser for each read carries the body limit; the buffer persists in State.
    s.parser.emplace();
    s.parser->body_limit(kBodyLimit);
    auto self = shared_from_this();
    auto handler = [self](const boost::system::error_code& e, size_t) {
        self->onRead(e ? e.message() : std::string());
    };
    if (s.https()) {
        http::async_read(*s.sslStream, s.buffer, *s.parser, handler);
    } else {
        http::async_read(*s.socket, s.buffer, *s.parser, handler);
    }
}

void HttpClient::onRead(const std::string& error) {
    State& s = *m_state;
    if (s.done) return;
    if (!error.empty()) return fail("read", error);
    const auto& response = s.parser->get();
    // Also held here: the parser's own limit is not applied to every framing.
    if (response.body().size() > kBodyLimit) return fail("read", "body limit exceeded");
    const unsigned status = response.result_int();
    // Any status other than 200, including other 2xx codes, is reported as code 1.
    if (status != 200) {
        std::string reason(response.reason());
        // An empty reason phrase is filled in with the standard text for the status.
        if (reason.empty()) reason = std::string(http::obsolete_reason(response.result()));
        HXLOG_ERROR("response error: code=%d, msg=%s", static_cast<int>(status), reason.c_str());
        complete(1, "response error: code=" + std::to_string(status) + ", msg=" + reason);
    } else {
        HXLOG_DEBUG("response ok");
        complete(0, response.body());
    }
    // The completion has already run by now; the connection is closed afterwards, and a failure to
    // close is not reported through it.
    shutdown();
}

void HttpClient::shutdown() {
    State& s = *m_state;
    boost::system::error_code ec;
    if (!s.https()) {
        // A plain connection is shut down and closed synchronously; a shutdown error is only
        // logged.
        s.socket->shutdown(tcp::socket::shutdown_both, ec);
        if (ec) HXLOG_ERROR("shutdown error: %s", ec.message().c_str());
        s.socket->close(ec);
        return;
    }
    auto self = shared_from_this();
    // TLS shutdown is asynchronous, and the handler holds self so the stream outlives it.
    s.sslStream->async_shutdown([self](const boost::system::error_code& e) {
        boost::system::error_code ignored;
        // A peer that closes without its close_notify is the common case.
        if (e && e != boost::asio::error::eof && e != boost::asio::ssl::error::stream_truncated) {
            HXLOG_ERROR("shutdown error: %s", e.message().c_str());
        }
        // The TCP socket is closed whatever the shutdown outcome was.
        self->m_state->sslStream->next_layer().close(ignored);
    });
}

}  // namespace hxproxy
