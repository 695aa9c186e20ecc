#include "engine/common/md5Digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace hxproxy {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// One context per thread, reused: the scrambler runs once per frame.
EVP_MD_CTX* threadContext() {
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) throw std::runtime_error("md5: EVP_MD_CTX_new failed");
    return ctx.get();
}

// Fetched once: an implicit fetch on every init costs more than the digest.
const EVP_MD* md5Method() {
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return md;
}

}  // namespace

Md5Value md5Digest(std::initializer_list<std::span<const uint8_t>> parts) {
    EVP_MD_CTX* ctx = threadContext();
    if (EVP_DigestInit_ex(ctx, md5Method(), nullptr) != 1) throw std::runtime_error("md5: init failed");
    for (const auto& part : parts) {
        if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1)
            throw std::runtime_error("md5: update failed");
    }
    Md5Value out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size())
        throw std::runtime_error("md5: final failed");
    return out;
}

}  // namespace hxproxy
