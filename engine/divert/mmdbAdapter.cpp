/*
 * Wraps a libmaxminddb handle that is opened once in the constructor and closed in the destructor.
 * lookupCountry finds the address's record, walks its flattened data list and passes the first
 * UTF-8 string to decodeCountry. When the open fails, the object still exists but every lookup
 * returns empty.
 */
#include "engine/divert/mmdbAdapter.h"

#include <maxminddb.h>

#include <algorithm>

#include "engine/log/nuvixLog.h"

namespace hxproxy {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool readHexByte(const char* pair, unsigned char& out) {
    const int high = hexValue(pair[0]);
    const int low = hexValue(pair[1]);
    if (high < 0 || low < 0) return false;
    out = static_cast<unsigned char>(high << 4 | low);
    return true;
}

// Frees the entry data list on every way out of lookupCountry, including the return from inside
// the loop.
struct EntryListGuard {
    MMDB_entry_data_list_s* list = nullptr;
    ~EntryListGuard() {
        if (list) MMDB_free_entry_data_list(list);
    }
};

}  // namespace

MmdbAdapter::MmdbAdapter(const std::string& path) : m_db(std::make_unique<MMDB_s>()) {
    const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, m_db.get());
    if (status != MMDB_SUCCESS) {
        HXLOG_ERROR("open %s failed, init mmdb failed.", path.c_str());
        return;
    }
    m_opened = true;
    HXLOG_DEBUG("open %s success.", path.c_str());
}

MmdbAdapter::~MmdbAdapter() {
    // MMDB_close runs only after a successful open. The MMDB_s struct itself belongs to the
    // unique_ptr.
    if (m_opened) MMDB_close(m_db.get());
    m_db.reset();
    HXLOG_DEBUG("delete MmdbAdapter.");
}

std::string MmdbAdapter::lookupCountry(const std::string& address) const {
    if (!m_opened) {
        HXLOG_ERROR("mmdb is not open.");
        return {};
    }
    int resolverError = 0;
    int dbError = MMDB_SUCCESS;
    MMDB_lookup_result_s result = MMDB_lookup_string(m_db.get(), address.c_str(), &resolverError, &dbError);
    // resolverError comes from parsing the text through getaddrinfo, so a malformed address ends
    // here with an empty result.
    if (resolverError != 0 || dbError != MMDB_SUCCESS || !result.found_entry) return {};

    EntryListGuard guard;
    if (MMDB_get_entry_data_list(&result.entry, &guard.list) != MMDB_SUCCESS) return {};
    for (const MMDB_entry_data_list_s* node = guard.list; node; node = node->next) {
        // Only the first UTF-8 string in the record's data is used, whatever key it sits under.
        // Entries of other types are passed over.
        if (node->entry_data.has_data && node->entry_data.type == MMDB_DATA_TYPE_UTF8_STRING)
            return decodeCountry(node->entry_data.utf8_string, node->entry_data.data_size);
    }
    return {};
}

std::string MmdbAdapter::decodeCountry(const char* data, size_t size) {
    unsigned char key = 0;
    // Example: size 6, "2a6b6c". The key is 0x2a, count is (6-2)/2 = 2, and the bytes are
    // 0x6b^0x2a = 0x41 and 0x6c^0x2a = 0x46.
    if (size < 2 || !readHexByte(data, key)) return {};
    if (size < 4) return {};
    // An odd trailing digit is ignored, and any pairs beyond kMaxCountryLength are dropped.
    const size_t count = std::min((size - 2) / 2, kMaxCountryLength);
    std::string text;
    text.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        unsigned char byte = 0;
        if (!readHexByte(data + 2 + 2 * i, byte)) return {};
        text.push_back(static_cast<char>(key ^ byte));
    }
    const size_t zero = text.find('\0');
    // A pair that decodes to zero ends the text, so zero padding in a record is cut off.
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

}  // namespace hxproxy
