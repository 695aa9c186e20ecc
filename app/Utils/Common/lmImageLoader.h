#pragma once
// Pictures from URLs for image views (line icons, flags): https only, fetched through the back-end
// client with its verified TLS, at most 1 MiB, decoded by Qt and kept in a small cache. A failure
// leaves the view without a picture. Main thread only.

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "platform/appkit/nsImage.h"

namespace appkit {
class NSImageView;
}

namespace hxapp {

class HXHttpRequestManager;

class LMImageLoader {
public:
    static constexpr std::size_t kMaxBodyBytes = 1u << 20;
    static constexpr std::size_t kCacheEntries = 64;

    static LMImageLoader& shared();
    // Clears the view, then shows the URL's picture once it is there. A later call for the same view
    // wins over an earlier one still loading.
    void load(appkit::NSImageView* view, const std::string& url);
    static bool isLoadableURL(const std::string& url);
    appkit::NSImage::Ptr cached(const std::string& url);
    std::size_t cacheSize() const { return cache_.size(); }
    void clearCache() { cache_.clear(); }

private:
    LMImageLoader() = default;
    void remember(const std::string& url, appkit::NSImage::Ptr image);
    std::shared_ptr<HXHttpRequestManager> client();

    std::list<std::pair<std::string, appkit::NSImage::Ptr>> cache_;  // most recent first
    std::shared_ptr<HXHttpRequestManager> client_;
};

}  // namespace hxapp
