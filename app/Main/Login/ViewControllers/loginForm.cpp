/*
 * Implements LoginForm's checks, request bodies and answer reading as static functions without
 * state. A check runs its tests in order and returns the toast of the first one that fails, with
 * matchesWhole supplying the whole-text test. The parameter builders put the typed text next to
 * the product line and client type. token and failureText read a finished answer.
 */
#include "app/Main/Login/ViewControllers/loginForm.h"

#include <QRegularExpression>

namespace hxapp {

namespace {
// These accept seven to eleven digits, and eight to twenty-four or six to thirty-two ASCII
// letters, digits or underscores. They only hold for the whole text through matchesWhole.
constexpr char kAccountPattern[] = "[0-9]{7,11}";
constexpr char kUserNamePattern[] = "[a-zA-Z0-9_]{8,24}";
constexpr char kPasswordPattern[] = "[a-zA-Z0-9_]{6,32}";
}  // namespace

bool LoginForm::matchesWhole(const std::string& text, const char* pattern) {
    // anchoredPattern makes the pattern span the whole subject. Without it, a 12-digit account
    // such as "123456789012" would pass, because it contains a run of seven to eleven digits.
    QRegularExpression expression(QRegularExpression::anchoredPattern(QString::fromUtf8(pattern)));
    // A pattern that does not compile rejects every text.
    if (!expression.isValid()) return false;
    return expression.match(QString::fromStdString(text)).hasMatch();
}

std::optional<std::string> LoginForm::checkAccount(const std::string& phone, const std::string& password) {
    // Emptiness is tested first, so an empty field shows the shared empty-input toast even when
    // the other field is malformed.
    if (phone.empty() || password.empty()) return kEmptyText;
    if (!matchesWhole(phone, kAccountPattern)) return kAccountText;
    return std::nullopt;
}

std::optional<std::string> LoginForm::checkEnterprise(const std::string& userName,
                                                      const std::string& password) {
    if (userName.empty() || password.empty()) return kEmptyText;
    if (!matchesWhole(userName, kUserNamePattern)) return kUserNameText;
    // A bad user name wins over a bad password: "abc" with the password "中" shows only the
    // user-name toast.
    if (!matchesWhole(password, kPasswordPattern)) return kPasswordText;
    return std::nullopt;
}

QJsonObject LoginForm::accountParameters(const std::string& phone, const std::string& password) {
    // kClientType goes into the JSON as a number, and the other values as strings.
    return QJsonObject{{"product_line", kProductLine},
                       {"client_type", kClientType},
                       {"phone", QString::fromStdString(phone)},
                       {"password", QString::fromStdString(password)}};
}

QJsonObject LoginForm::enterpriseParameters(const std::string& userName, const std::string& password) {
    return QJsonObject{{"product_line", kProductLine},
                       {"user_name", QString::fromStdString(userName)},
                       {"password", QString::fromStdString(password)},
                       {"client_type", kClientType}};
}

std::optional<std::string> LoginForm::token(const HXIOSHttpResponse& response) {
    // A successful answer without a parsed result also gives nothing, and the caller then shows
    // the general failure.
    if (!response.success || !response.result) return std::nullopt;
    // A missing or non-object "data" becomes an empty object, and a missing "token" is undefined,
    // so the isString test covers all of these cases.
    QJsonValue value = response.result->value("data").toObject().value("token");
    if (!value.isString()) return std::nullopt;
    return value.toString().toStdString();
}

std::string LoginForm::failureText(const HXIOSHttpResponse& response) {
    // Only whether an error is present is tested; its message is passed on unchanged.
    return response.error ? response.error->msg : kFailedText;
}

}  // namespace hxapp
