#pragma once
// The networking module every back-end call goes through: HTTPS requests on one worker thread (a
// libcurl multi handle), with headers from a provider, an interceptor that sees every HTTP answer
// first, and completions on the main queue. TLS is always verified (the system's trust store, or a
// configured CA file); only https URLs are fetched; redirects are not followed.
//
// The contract: GET parameters travel in the query, POST parameters as a JSON body (encoding flag 1)
// or a form (flag 0). `success` is an HTTP 2xx answer whose body is a JSON object, `result` that
// object; anything else gives `error` = {HTTP status or transport code, the body's "message" or a
// fixed text}.

#include <QJsonObject>
#include <QJsonValue>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hxapp {

struct HXIOSHttpError {
    long code = 0;
    std::string msg;
};

// What came back on the wire; `transportCode` is the transfer's libcurl code (0 when an HTTP answer
// arrived), `statusCode` 0 when none did.
struct HXHttpRawResponse {
    std::string url;
    long statusCode = 0;
    int transportCode = 0;
    std::string transportMessage;
    std::string body;
};

struct HXIOSHttpResponse {
    bool success = false;
    std::optional<QJsonObject> result;
    std::optional<HXIOSHttpError> error;
    std::shared_ptr<const HXHttpRawResponse> response;
};

// A file part of a multipart form.
struct HXHttpFilePart {
    std::string name;
    std::string fileName;
    std::string mimeType;
    std::string bytes;
};

struct HXHttpSettings {
    // Empty: the system's trust store.
    std::string caFile;
    long timeoutMs = 30000;
    long connectTimeoutMs = 10000;
    // A bigger answer is cut off and fails: nothing the back end sends comes near it.
    std::size_t maxBodyBytes = 8u << 20;
};

class HXHttpRequestManager {
public:
    using Headers = std::map<std::string, std::string>;
    using HeaderProvider = std::function<Headers()>;
    // Parameters merged into every request's own (the request's win).
    using ParametersProvider = std::function<std::optional<QJsonObject>()>;
    // Sees the HTTP status, the decoded body (nothing when it is not JSON) and the raw answer; a
    // response it returns replaces the module's own.
    using ResponseInterceptor =
        std::function<std::optional<HXIOSHttpResponse>(long status, const std::optional<QJsonValue>& body,
                                                       const std::shared_ptr<const HXHttpRawResponse>& raw)>;
    using Completion = std::function<void(const HXIOSHttpResponse&)>;

    static constexpr int kMethodGet = 0;
    static constexpr int kMethodPost = 1;
    static constexpr char kTransportFailureText[] = "网络连接失败";
    static constexpr char kRequestFailureText[] = "请求失败";
    static constexpr char kBadAnswerText[] = "返回数据格式错误";

    explicit HXHttpRequestManager(HXHttpSettings settings = {});
    // Requests still running complete with a transport error (aborted).
    ~HXHttpRequestManager();
    HXHttpRequestManager(const HXHttpRequestManager&) = delete;
    HXHttpRequestManager& operator=(const HXHttpRequestManager&) = delete;

    // Main thread only, like everything below: the hooks and completions run there.
    void setHeaderProvider(HeaderProvider provider);
    void setParametersProvider(ParametersProvider provider);
    void setResponseInterceptor(ResponseInterceptor interceptor);
    // Takes effect for requests made afterwards.
    void setSettings(HXHttpSettings settings);
    HXHttpSettings settings() const;

    // `method` 0 GET, 1 POST; `extraHeaders` go over the provided ones of the same name.
    void request(int method, const std::string& url, const std::optional<QJsonObject>& parameters,
                 const std::optional<Headers>& extraHeaders, int encoding, Completion completion);

    // A multipart POST: each parameter a form field (its text), then the file part when given.
    void upload(const std::string& url, const QJsonObject& parameters,
                const std::optional<Headers>& extraHeaders, std::optional<HXHttpFilePart> file,
                Completion completion);

    // Builds the response the module gives for an answer nobody intercepted.
    static HXIOSHttpResponse defaultResponse(const std::shared_ptr<const HXHttpRawResponse>& raw,
                                             const std::optional<QJsonValue>& body);

private:
    struct Hooks;
    class Worker;
    struct MultipartBody {
        std::vector<std::pair<std::string, std::string>> fields;
        std::optional<HXHttpFilePart> file;
    };
    void send(int method, const std::string& url, const std::optional<QJsonObject>& parameters,
              const std::optional<Headers>& extraHeaders, int encoding, Completion completion,
              std::optional<MultipartBody> multipart);
    std::shared_ptr<Hooks> hooks_;
    std::shared_ptr<Worker> worker_;
    HXHttpSettings settings_;
};

}  // namespace hxapp
