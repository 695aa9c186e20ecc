/*
 * Fills image views with pictures fetched by URL through one shared loader. load clears the view
 * and tags it with the URL as a Qt property. It then checks the URL and serves a hit from a
 * most-recent-first list cache, or fetches through a lazily made HTTP client. A good response is
 * decoded, remembered, and shown only if the view's tag still names that URL.
 */
#include "app/Utils/Common/lmImageLoader.h"

#include <QImage>
#include <QPointer>
#include <QUrl>
#include <QVariant>

#include "app/KRNetwork/hxHttpRequestManager.h"
#include "app/Services/Api/lmHttpRequestManager.h"
#include "platform/appkit/nsImageView.h"

namespace hxapp {

using appkit::NSImage;
using appkit::NSImageView;

namespace {
constexpr char kURLProperty[] = "hxImageURL";
}

LMImageLoader& LMImageLoader::shared() {
    static LMImageLoader loader;
    return loader;
}

bool LMImageLoader::isLoadableURL(const std::string& url) {
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    return parsed.isValid() && parsed.scheme() == "https" && !parsed.host().isEmpty();
}

NSImage::Ptr LMImageLoader::cached(const std::string& url) {
    // This is a linear scan over at most 64 entries. A hit moves to the front, which keeps the
    // tail least recently used.
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
        if (it->first == url) {
            cache_.splice(cache_.begin(), cache_, it);
            return cache_.front().second;
        }
    return nullptr;
}

void LMImageLoader::remember(const std::string& url, NSImage::Ptr image) {
    // An entry already present is only moved to the front, and the new image is dropped.
    if (cached(url)) return;
    cache_.emplace_front(url, std::move(image));
    // A 65th entry evicts the back of the list, which is the one least recently used.
    if (cache_.size() > kCacheEntries) cache_.pop_back();
}

std::shared_ptr<HXHttpRequestManager> LMImageLoader::client() {
    // The back-end client's trust settings, with the picture's size limit.
    HXHttpSettings settings = LMHttpRequestManager::shared().requestManager->settings();
    settings.maxBodyBytes = kMaxBodyBytes;
    if (!client_) client_ = std::make_shared<HXHttpRequestManager>(settings);
    client_->setSettings(settings);
    return client_;
}

void LMImageLoader::load(NSImageView* view, const std::string& url) {
    if (!view) return;
    view->setImage(nullptr);
    // The tag is set before the URL check, so even a refused URL cancels an earlier load still in
    // flight for this view.
    view->setProperty(kURLProperty, QString::fromStdString(url));
    if (!isLoadableURL(url)) return;
    if (auto image = cached(url)) return view->setImage(image);
    // A view destroyed while its request is in flight is skipped when the response comes back.
    QPointer<NSImageView> target(view);
    client()->request(HXHttpRequestManager::kMethodGet, url, std::nullopt, std::nullopt, 0,
                      [this, target, url](const HXIOSHttpResponse& response) {
                          const auto& raw = response.response;
                          // Only a 200 status with a body goes on; anything else leaves the view
                          // empty.
                          if (!raw || raw->statusCode != 200 || raw->body.empty()) return;
                          QImage image = QImage::fromData(reinterpret_cast<const uchar*>(raw->body.data()),
                                                          int(raw->body.size()));
                          if (image.isNull()) return;
                          auto picture = std::make_shared<NSImage>(image);
                          // The image is cached even when the view has moved on to another URL.
                          remember(url, picture);
                          if (target && target->property(kURLProperty).toString().toStdString() == url)
                              target->setImage(picture);
                      });
}

}  // namespace hxapp
