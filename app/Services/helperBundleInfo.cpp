/*
 * Reads a JSON info dictionary embedded in a named section of a 64-bit ELF file. sectionText
 * checks the ELF header, loads the section table and its name table, and copies out the first
 * section whose name equals kHelperInfoSection. readHelperInfo parses that text as a JSON object,
 * and readHelperVersion takes one string key from it. Every failure along the way gives no value
 * instead of an error.
 */
#include "app/Services/helperBundleInfo.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace hxapp {

namespace {

// Caps how much is copied out of a section that claims a larger size.
constexpr size_t kMaxInfo = 64 * 1024;

// Reads exactly size bytes at offset, looping over short reads. A range past the file's end, a
// read error or an early end of file gives false. The bound is summed in 64 bits so a large size
// cannot wrap around.
bool readAt(int fd, off_t offset, void* out, size_t size, off_t fileSize) {
    if (offset < 0 || static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(fileSize)) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n =
            ::pread(fd, static_cast<char*>(out) + done, size - done, offset + static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::optional<std::string> sectionText(int fd) {
    struct stat st {};
    // Only regular files are read; st_size then bounds every later read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    Elf64_Ehdr eh{};
    if (!readAt(fd, 0, &eh, sizeof(eh), st.st_size)) return std::nullopt;
    // Rejects files that are not ELF or not 64-bit, and section headers of an unexpected size. It
    // also rejects a section count of 0 or above 4096, which caps the table read, and a name-table
    // index out of range.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > 4096 ||
        eh.e_shstrndx >= eh.e_shnum)
        return std::nullopt;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (eh.e_shoff > static_cast<uint64_t>(st.st_size) ||
        !readAt(fd, static_cast<off_t>(eh.e_shoff), sections.data(), sections.size() * sizeof(Elf64_Shdr),
                st.st_size))
        return std::nullopt;
    const Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (names.sh_size > 1024 * 1024 || names.sh_offset > static_cast<uint64_t>(st.st_size))
        return std::nullopt;
    std::string table(names.sh_size, '\0');
    if (!readAt(fd, static_cast<off_t>(names.sh_offset), table.data(), table.size(), st.st_size))
        return std::nullopt;
    for (const Elf64_Shdr& s : sections) {
        // std::string's trailing null keeps strcmp inside the table, even when the last name has
        // no terminator of its own.
        if (s.sh_name >= table.size() || std::strcmp(table.c_str() + s.sh_name, kHelperInfoSection) != 0)
            continue;
        // A matching section that is empty, holds no file bytes or is too large ends the search
        // with no value, even if a later section has the same name.
        if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > kMaxInfo ||
            s.sh_offset > static_cast<uint64_t>(st.st_size))
            return std::nullopt;
        std::string text(s.sh_size, '\0');
        if (!readAt(fd, static_cast<off_t>(s.sh_offset), text.data(), text.size(), st.st_size))
            return std::nullopt;
        // Cut at the first zero byte, so trailing padding never reaches the JSON parser.
        text.resize(std::strlen(text.c_str()));
        return text;
    }
    return std::nullopt;
}

}  // namespace

std::optional<nlohmann::json> readHelperInfo(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The descriptor is closed whether or not a section was found.
    auto text = sectionText(fd);
    ::close(fd);
    if (!text) return std::nullopt;
    // Parses without exceptions: malformed JSON comes back discarded and gives no value, as does
    // valid JSON that is not an object.
    auto info = nlohmann::json::parse(*text, nullptr, false);
    if (info.is_discarded() || !info.is_object()) return std::nullopt;
    return info;
}

std::optional<std::string> readHelperVersion(const std::string& path) {
    auto info = readHelperInfo(path);
    if (!info) return std::nullopt;
    auto it = info->find("CFBundleShortVersionString");
    if (it == info->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace hxapp
