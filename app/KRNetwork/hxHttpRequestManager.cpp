/*
 * Sends HTTPS requests through libcurl on one worker thread and hands the results to the main
 * queue. On the caller's thread, send() builds a Transfer: it merges the provided and per-call
 * parameters into a query string, a JSON body or a form body, adds headers from the provider and
 * the call, and wraps the completion. Worker::run() starts queued transfers on a curl multi handle
 * and drives them, and finish() turns each ended transfer into an HXHttpRawResponse. On the main
 * queue, the body is decoded as JSON, the interceptor may supply the response, and otherwise
 * defaultResponse() maps the transport code, status and body to an HXIOSHttpResponse.
 */
#include "app/KRNetwork/hxHttpRequestManager.h"

#include <curl/curl.h>

#include <strings.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <QVariant>
#include <atomic>

#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/appkit/mainQueue.h"
#include "platform/appkit/nsLog.h"

namespace hxapp {

namespace {

// curl_global_init runs once per process, however many workers are created.
std::once_flag g_curlInit;

// A name must be nonempty and made only of letters, digits and the listed punctuation, so spaces
// and colons are refused.
bool validHeaderName(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// A value with a line break would smuggle headers of its own.
bool validHeaderValue(const std::string& value) {
    // NUL is refused as well, because the header line reaches curl as a C string and would be cut
    // there.
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// Booleans become true or false, numbers go through QVariant, arrays and objects become compact
// JSON, and null or undefined becomes empty text.
QString queryText(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String:
            return value.toString();
        case QJsonValue::Bool:
            return value.toBool() ? "true" : "false";
        case QJsonValue::Double:
            return value.toVariant().toString();
        case QJsonValue::Array:
            return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
        case QJsonValue::Object:
            return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
        default:
            return {};
    }
}

// Pairs are joined with '&' in QJsonObject's key order. For example, {a: 1, b: "x y"} gives
// a=1&b=x%20y.
std::string formEncoded(const QJsonObject& parameters) {
    std::string out;
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        if (!out.empty()) out += '&';
        out += QUrl::toPercentEncoding(it.key()).toStdString();
        out += '=';
        out += QUrl::toPercentEncoding(queryText(it.value())).toStdString();
    }
    return out;
}

// Only a top-level object or array counts as a body; an empty body or invalid JSON gives nullopt.
std::optional<QJsonValue> decodedBody(const std::string& body) {
    QJsonParseError error{};
    QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    if (error.error != QJsonParseError::NoError) return std::nullopt;
    if (doc.isObject()) return QJsonValue(doc.object());
    if (doc.isArray()) return QJsonValue(doc.array());
    return std::nullopt;
}

}  // namespace

// Every pending completion holds these hooks, so a setter call also changes the hooks used for
// responses not yet delivered.
struct HXHttpRequestManager::Hooks {
    HeaderProvider headerProvider;
    ParametersProvider parametersProvider;
    ResponseInterceptor interceptor;
};

// One thread runs every transfer; the main thread hands them over through a locked queue and a
// wake-up of the multi handle's poll.
class HXHttpRequestManager::Worker {
public:
    // Everything a transfer needs travels inside it, so the worker never reads the manager's
    // state.
    struct Transfer {
        std::string url;
        bool post = false;
        std::string postBody;
        std::string contentType;
        Headers headers;
        // A multipart body instead of postBody.
        bool multipart = false;
        std::vector<std::pair<std::string, std::string>> formFields;
        std::optional<HXHttpFilePart> file;
        HXHttpSettings settings;
        std::function<void(std::shared_ptr<HXHttpRawResponse>)> done;

        // Worker thread only.
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        curl_mime* mime = nullptr;
        // curl writes its detailed error text here.
        char errorBuffer[CURL_ERROR_SIZE] = {};
        // onData fills this buffer, capped at settings.maxBodyBytes.
        std::string received;
        bool tooLarge = false;
    };

    Worker() {
        std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    // The stop flag is set under the lock and then the poll is woken. Transfers still pending or
    // running when run() sees the flag are finished with CURLE_ABORTED_BY_CALLBACK before the join
    // returns.
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        // Cleanup waits for the join, because the thread uses the multi handle until it exits.
        curl_multi_cleanup(multi_);
    }

    void submit(std::unique_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(transfer));
        }
        // The wake-up makes curl_multi_poll return, so a new transfer starts without waiting out
        // the 1000 ms timeout.
        curl_multi_wakeup(multi_);
    }

private:
    static size_t onData(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        size_t bytes = size * count;
        // For example, with maxBodyBytes 1000, 900 bytes already held and a 200-byte chunk
        // arriving, the transfer is marked tooLarge and ends.
        if (transfer->received.size() + bytes > transfer->settings.maxBodyBytes) {
            transfer->tooLarge = true;
            return 0;  // ends the transfer with a write error
        }
        transfer->received.append(data, bytes);
        return bytes;
    }

    bool start(Transfer& t) {
        t.easy = curl_easy_init();
        if (!t.easy) return false;
        CURL* e = t.easy;
        // The Transfer's address is stored in the easy handle, so run() can map a finished handle
        // back to its Transfer.
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
        // Only the https scheme is allowed, so any other URL fails.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        // No signals are used for timeouts, as curl requires in multithreaded programs.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Both the peer certificate and the host name are verified; a set caFile replaces the
        // default CA bundle.
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!t.settings.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, t.settings.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t.settings.timeoutMs);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, t.settings.connectTimeoutMs);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Worker::onData);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        // On any false return, run() calls finish(), which frees whatever was set up so far.
        if (t.multipart) {
            t.mime = curl_mime_init(e);
            if (!t.mime) return false;
            for (const auto& [name, value] : t.formFields) {
                curl_mimepart* part = curl_mime_addpart(t.mime);
                if (!part || curl_mime_name(part, name.c_str()) != CURLE_OK ||
                    curl_mime_data(part, value.data(), value.size()) != CURLE_OK)
                    return false;
            }
            if (t.file) {
                curl_mimepart* part = curl_mime_addpart(t.mime);
                if (!part || curl_mime_name(part, t.file->name.c_str()) != CURLE_OK ||
                    curl_mime_filename(part, t.file->fileName.c_str()) != CURLE_OK ||
                    curl_mime_type(part, t.file->mimeType.c_str()) != CURLE_OK ||
                    curl_mime_data(part, t.file->bytes.data(), t.file->bytes.size()) != CURLE_OK)
                    return false;
            }
            curl_easy_setopt(e, CURLOPT_MIMEPOST, t.mime);
        } else if (t.post) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            // POSTFIELDS points into postBody, which lives in the Transfer until finish().
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.postBody.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.postBody.data());
        }
        std::vector<std::string> lines;
        lines.push_back("Accept: application/json");
        // An empty "Expect:" line removes curl's automatic Expect: 100-continue header.
        lines.push_back("Expect:");
        // Multipart bodies get their Content-Type with its boundary from curl.
        if (t.post && !t.multipart) lines.push_back("Content-Type: " + t.contentType);
        for (const auto& [name, value] : t.headers) lines.push_back(name + ": " + value);
        for (const auto& line : lines) {
            // When the append fails, the list built so far stays in t.headerList for finish() to
            // free.
            curl_slist* next = curl_slist_append(t.headerList, line.c_str());
            if (!next) return false;
            t.headerList = next;
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
        // The handle is added to the multi handle only after it is fully set up.
        return curl_multi_add_handle(multi_, e) == CURLM_OK;
    }

    void finish(std::unique_ptr<Transfer> t, CURLcode code) {
        auto raw = std::make_shared<HXHttpRawResponse>();
        raw->url = t->url;
        raw->transportCode = code;
        // Status and body are kept only on transport success. Otherwise the message is chosen in
        // order: the body cap first, then curl's detailed error buffer, then the generic text for
        // the code.
        if (code == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            raw->statusCode = status;
            raw->body = std::move(t->received);
        } else {
            raw->transportMessage =
                t->tooLarge ? "answer larger than " + std::to_string(t->settings.maxBodyBytes) + " bytes"
                : t->errorBuffer[0] ? std::string(t->errorBuffer)
                                    : std::string(curl_easy_strerror(code));
        }
        if (t->easy) {
            curl_multi_remove_handle(multi_, t->easy);
            curl_easy_cleanup(t->easy);
        }
        curl_slist_free_all(t->headerList);
        if (t->mime) curl_mime_free(t->mime);
        // done runs on the worker thread, where it only posts to the main queue.
        t->done(std::move(raw));
    }

    void run() {
        std::vector<std::unique_ptr<Transfer>> running;
        for (;;) {
            // Swapping under the lock takes every queued transfer at once and leaves pending_
            // empty for submit().
            std::deque<std::unique_ptr<Transfer>> incoming;
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                incoming.swap(pending_);
                stopping = stopping_;
            }
            for (auto& t : incoming) {
                if (stopping || !start(*t)) {
                    // A transfer that cannot start, or that arrives during stopping, is finished
                    // at once so its completion still runs.
                    finish(std::move(t), stopping ? CURLE_ABORTED_BY_CALLBACK : CURLE_FAILED_INIT);
                    continue;
                }
                running.push_back(std::move(t));
            }
            if (stopping) {
                for (auto& t : running) finish(std::move(t), CURLE_ABORTED_BY_CALLBACK);
                return;
            }
            int active = 0;
            // This drives all transfers without blocking; finished ones come back as CURLMSG_DONE
            // messages.
            curl_multi_perform(multi_, &active);
            while (CURLMsg* msg = curl_multi_info_read(multi_, &active)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Transfer* done = nullptr;
                // CURLINFO_PRIVATE returns the Transfer pointer set in start(), and the search
                // below finds the unique_ptr that owns it.
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&done));
                CURLcode code = msg->data.result;
                for (auto it = running.begin(); it != running.end(); ++it) {
                    if (it->get() != done) continue;
                    auto owned = std::move(*it);
                    running.erase(it);
                    finish(std::move(owned), code);
                    break;
                }
            }
            // This waits up to 1000 ms for socket activity or a wake-up from submit() or the
            // destructor.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Transfer>> pending_;
    bool stopping_ = false;
    std::thread thread_;
};

// Each manager starts its own worker thread.
HXHttpRequestManager::HXHttpRequestManager(HXHttpSettings settings)
    : hooks_(std::make_shared<Hooks>()),
      worker_(std::make_shared<Worker>()),
      settings_(std::move(settings)) {}

HXHttpRequestManager::~HXHttpRequestManager() = default;

void HXHttpRequestManager::setHeaderProvider(HeaderProvider provider) {
    hooks_->headerProvider = std::move(provider);
}
void HXHttpRequestManager::setParametersProvider(ParametersProvider provider) {
    hooks_->parametersProvider = std::move(provider);
}
void HXHttpRequestManager::setResponseInterceptor(ResponseInterceptor interceptor) {
    hooks_->interceptor = std::move(interceptor);
}
// New settings reach only requests sent afterwards, because send() copies the settings into each
// Transfer.
void HXHttpRequestManager::setSettings(HXHttpSettings settings) {
    settings_ = std::move(settings);
}
HXHttpSettings HXHttpRequestManager::settings() const {
    return settings_;
}

HXIOSHttpResponse HXHttpRequestManager::defaultResponse(const std::shared_ptr<const HXHttpRawResponse>& raw,
                                                        const std::optional<QJsonValue>& body) {
    HXIOSHttpResponse response;
    response.response = raw;
    // On a transport failure the error carries the curl code and the fixed transport text, and the
    // status and body are not examined.
    if (raw->transportCode != CURLE_OK) {
        response.error = HXIOSHttpError{raw->transportCode, kTransportFailureText};
        return response;
    }
    // Success needs a 2xx status and an object body. For example, a 200 answer with an array body
    // becomes an error with kBadAnswerText, and a 404 answer with {"message": "x"} carries "x".
    bool ok = raw->statusCode >= 200 && raw->statusCode < 300;
    if (ok && body && body->isObject()) {
        response.success = true;
        response.result = body->toObject();
        return response;
    }
    std::string message;
    if (body && body->isObject()) {
        QJsonValue m = body->toObject().value("message");
        if (m.isString()) message = m.toString().toStdString();
    }
    if (message.empty()) message = ok ? kBadAnswerText : kRequestFailureText;
    response.error = HXIOSHttpError{raw->statusCode, message};
    return response;
}

void HXHttpRequestManager::upload(const std::string& url, const QJsonObject& parameters,
                                  const std::optional<Headers>& extraHeaders,
                                  std::optional<HXHttpFilePart> file, Completion completion) {
    // Parameters become text form fields. The provider's common parameters are not added, because
    // send() merges them only into non-multipart bodies.
    MultipartBody body;
    for (auto it = parameters.begin(); it != parameters.end(); ++it)
        body.fields.emplace_back(it.key().toStdString(), queryText(it.value()).toStdString());
    body.file = std::move(file);
    send(kMethodPost, url, std::nullopt, extraHeaders, 0, std::move(completion), std::move(body));
}

void HXHttpRequestManager::request(int method, const std::string& url,
                                   const std::optional<QJsonObject>& parameters,
                                   const std::optional<Headers>& extraHeaders, int encoding,
                                   Completion completion) {
    send(method, url, parameters, extraHeaders, encoding, std::move(completion), std::nullopt);
}

void HXHttpRequestManager::send(int method, const std::string& url,
                                const std::optional<QJsonObject>& parameters,
                                const std::optional<Headers>& extraHeaders, int encoding,
                                Completion completion, std::optional<MultipartBody> multipart) {
    auto transfer = std::make_unique<Worker::Transfer>();
    if (multipart) {
        transfer->multipart = true;
        transfer->formFields = std::move(multipart->fields);
        transfer->file = std::move(multipart->file);
    }
    // The settings are copied here, so later setSettings() calls do not affect this transfer.
    transfer->settings = settings_;
    transfer->post = method == kMethodPost;

    QJsonObject merged;
    // Provided parameters go in first, and per-call parameters with the same key replace them.
    if (hooks_->parametersProvider)
        if (auto common = hooks_->parametersProvider()) merged = *common;
    if (parameters)
        for (auto it = parameters->begin(); it != parameters->end(); ++it)
            merged.insert(it.key(), it.value());

    transfer->url = url;
    if (!transfer->post) {
        // Non-POST requests carry the merged parameters in the query, after '&' when the URL
        // already has a '?'. For example, "/a?x=1" with {y: 2} becomes "/a?x=1&y=2".
        if (!merged.isEmpty())
            transfer->url += (url.find('?') == std::string::npos ? "?" : "&") + formEncoded(merged);
    } else if (transfer->multipart) {
        // The form was built by upload().
    } else if (encoding == 1) {
        transfer->contentType = "application/json";
        transfer->postBody = QJsonDocument(merged).toJson(QJsonDocument::Compact).toStdString();
    } else {
        transfer->contentType = "application/x-www-form-urlencoded";
        transfer->postBody = formEncoded(merged);
    }

    // Header names are case-insensitive: a call's own header replaces a provided one of any case.
    auto put = [&](const std::string& name, const std::string& value) {
        // An invalid header is dropped and logged, and the request still goes out.
        if (!validHeaderName(name) || !validHeaderValue(value)) {
            appkit::NSLog("http: header " + (validHeaderName(name) ? name : std::string("(invalid name)")) +
                          " not sent: invalid characters");
            return;
        }
        // At most one entry can match, because every insert goes through this removal first.
        for (auto it = transfer->headers.begin(); it != transfer->headers.end(); ++it) {
            if (strcasecmp(it->first.c_str(), name.c_str()) == 0) {
                transfer->headers.erase(it);
                break;
            }
        }
        transfer->headers[name] = value;
    };
    if (hooks_->headerProvider)
        for (const auto& [name, value] : hooks_->headerProvider()) put(name, value);
    if (extraHeaders)
        for (const auto& [name, value] : *extraHeaders) put(name, value);

    // The caller's completion leaves the worker at once: whatever it holds is released on the main thread.
    transfer->done = [hooks = hooks_,
                      completion = std::move(completion)](std::shared_ptr<HXHttpRawResponse> raw) mutable {
        appkit::MainQueue::async([hooks = std::move(hooks), completion = std::move(completion),
                                  raw = std::shared_ptr<const HXHttpRawResponse>(raw)] {
            std::optional<QJsonValue> body;
            // Decoding and the interceptor run only on transport success; on failure, body stays
            // empty and defaultResponse() reports the transport error.
            if (raw->transportCode == CURLE_OK) {
                body = decodedBody(raw->body);
                if (hooks->interceptor) {
                    // A value returned by the interceptor replaces the default response; returning
                    // nothing falls through to defaultResponse().
                    if (auto replaced = hooks->interceptor(raw->statusCode, body, raw)) {
                        // Without a completion, the transfer still runs and only the callback is
                        // skipped.
                        if (completion) completion(*replaced);
                        return;
                    }
                }
            }
            if (completion) completion(defaultResponse(raw, body));
        });
    };
    // Ownership moves to the worker, so send() returns before the request starts.
    worker_->submit(std::move(transfer));
}

}  // namespace hxapp
