// Reads an INI file of arbitrary contents with every read operation of CIni
// and checks that the answers agree with one another: names that the lists
// give exist, sizes asked for without a buffer are the sizes that the filled
// buffers use, and no list runs past its buffer. Buffers are allocated at
// their exact size, so that AddressSanitizer sees any write past them.
//
// Input: the file's bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utilkit/Ini.h"

#define FUZZ_CHECK(cond)                                                                             \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            std::fprintf(stderr, "fuzz_ini: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                        \
        }                                                                                            \
    } while (0)

namespace {

// Sections and keys of one input that are read through; every key costs
// some fifty reads of the file.
constexpr size_t kMaxSections = 6;
constexpr size_t kMaxKeys = 4;

using Strings = std::vector<std::string>;

// The file every input is written to, in a folder of its own.
const std::string& FilePath() {
    static const std::string path = [] {
        // Under TMPDIR when set: scripts/test gives each target a scratch folder
        // of its own and removes it afterwards, whatever way the fuzzer exits.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz_ini-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        static std::string dir = pattern;
        std::atexit([] {
            unlink((dir + "/fuzz.ini").c_str());
            rmdir(dir.c_str());
        });
        return dir + "/fuzz.ini";
    }();
    return path;
}

void PutFile(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(FilePath().c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

std::unique_ptr<char[]> Exact(size_t size) { return std::unique_ptr<char[]>(new char[size]); }

// The strings of a DNT list that must be closed inside `size` bytes.
Strings ListOf(const char* list, size_t size) {
    Strings out;
    size_t at = 0;
    while (true) {
        FUZZ_CHECK(at < size);
        if (list[at] == '\0') return out;
        const size_t len = strnlen(list + at, size - at);
        FUZZ_CHECK(at + len < size);
        out.emplace_back(list + at, len);
        at += len + 1;
    }
}

size_t ListBytes(const Strings& strings) {
    size_t n = 0;
    for (const std::string& s : strings) n += s.size() + 1;
    return n;
}

// A list read whole and at every smaller size: the whole one matches the
// vector form, the smaller ones stay inside their buffers.
template <typename Get>
void CheckList(Get get, const Strings& expected, unsigned long needed) {
    for (unsigned long size = 0; size <= needed + 1; size = size < 4 ? size + 1 : size + 1 + size / 2) {
        auto buffer = Exact(size == 0 ? 1 : size);
        const unsigned long used = get(buffer.get(), size);
        if (size == 0) {
            FUZZ_CHECK(used == 0);
            continue;
        }
        FUZZ_CHECK(used < size);
        const Strings list = ListOf(buffer.get(), size);
        if (size >= needed) {
            FUZZ_CHECK(list == expected);
            FUZZ_CHECK(used == ListBytes(expected));
        }
    }
}

void ReadKey(const CIni& ini, const char* section, const char* key) {
    const std::string value = ini.GetString(section, key, "\x01");
    const bool exists = ini.IsKeyExist(section, key) != 0;
    FUZZ_CHECK(exists || value == "\x01");
    FUZZ_CHECK(value.find('\n') == std::string::npos && value.find('\0') == std::string::npos);

    const unsigned long length = ini.GetString(section, key, nullptr, 0, "\x01");
    FUZZ_CHECK(length == value.size());
    for (unsigned long size : {1ul, length, length + 1}) {
        if (size == 0) continue;
        auto buffer = Exact(size);
        const unsigned long got = ini.GetString(section, key, buffer.get(), size, "\x01");
        FUZZ_CHECK(got == (value.size() < size ? value.size() : size));
        FUZZ_CHECK(strnlen(buffer.get(), size) < size);
        FUZZ_CHECK(value.compare(0, strnlen(buffer.get(), size), buffer.get()) == 0);
    }

    for (int base : {2, 10, 16}) {
        const int i = ini.GetInt(section, key, -1, base);
        FUZZ_CHECK(static_cast<uint32_t>(i) == ini.GetDWORD(section, key, 0xFFFFFFFFu, base));
    }
    (void)ini.GetUInt(section, key, 0, 8);
    (void)ini.GetDouble(section, key, 0.5);
    const int b = ini.GetBool(section, key, 5);
    FUZZ_CHECK(b == 0 || b == 1 || (b == 5 && value.empty()) || (b == 5 && !exists));
    FUZZ_CHECK(b == CIni::StringToBool(value.substr(0, 63).c_str(), 5) || !exists);
    const char c = ini.GetChar(section, key, '\x02');
    FUZZ_CHECK(c == (value.empty() || !exists ? '\x02' : value[0]));

    const unsigned long available = ini.GetDataBlock(section, key, nullptr, 0, 0);
    FUZZ_CHECK(available <= value.size() / 2);
    if (available > 0) {
        auto bytes = Exact(available);
        FUZZ_CHECK(ini.GetDataBlock(section, key, bytes.get(), available, 0) == available);
        auto tail = Exact(1);
        FUZZ_CHECK(ini.GetDataBlock(section, key, tail.get(), 1, available - 1) == 1);
        FUZZ_CHECK(tail[0] == bytes[available - 1]);
        FUZZ_CHECK(ini.GetDataBlock(section, key, tail.get(), 1, available) == 0);
    }
    (void)ini.GetPoint(section, key, IniPoint{1, 2});
    (void)ini.GetRect(section, key, IniRect{1, 2, 3, 4});

    for (const char* delimiter : {static_cast<const char*>(nullptr), "::"}) {
        for (int trim : {0, 1}) {
            const unsigned long needed = ini.GetArray(section, key, static_cast<char*>(nullptr), 0, delimiter, trim);
            Strings whole;
            if (needed > 0) {
                auto buffer = Exact(needed);
                FUZZ_CHECK(ini.GetArray(section, key, buffer.get(), needed, delimiter, trim) == needed - 1);
                whole = ListOf(buffer.get(), needed);
            }
            if (trim && !delimiter) {
                CheckList([&](char* buf,
                              unsigned long size) { return ini.GetArray(section, key, buf, size, delimiter, trim); },
                          whole, needed);
            }
            Strings array;
            ini.GetArray(section, key, &array, delimiter, trim);
            if (trim) FUZZ_CHECK(array == whole);
            for (const std::string& piece : array) FUZZ_CHECK(!piece.empty());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PutFile(data, size);
    const CIni ini(FilePath().c_str());

    Strings sections;
    ini.GetSectionNames(&sections);
    const unsigned long sectionsNeeded = ini.GetSectionNames(nullptr, 0);
    FUZZ_CHECK(sectionsNeeded == ListBytes(sections) + 2);
    CheckList([&](char* buf, unsigned long n) { return ini.GetSectionNames(buf, n); }, sections, sectionsNeeded);

    if (sections.size() > kMaxSections) sections.resize(kMaxSections);
    sections.push_back("s");  // and names that are probably not there
    for (const std::string& section : sections) {
        const char* s = section.c_str();
        FUZZ_CHECK(section == "s" || ini.IsSectionExist(s) == 1);
        Strings lines;
        ini.GetKeyLines(s, &lines);
        const unsigned long linesNeeded = ini.GetKeyLines(s, nullptr, 0);
        FUZZ_CHECK(linesNeeded == ListBytes(lines) + 2);
        CheckList([&](char* buf, unsigned long n) { return ini.GetKeyLines(s, buf, n); }, lines, linesNeeded);

        Strings keys;
        ini.GetKeyNames(s, &keys);
        const unsigned long keysNeeded = ini.GetKeyNames(s, nullptr, 0);
        FUZZ_CHECK(keysNeeded == (keys.empty() ? 0 : ListBytes(keys) + 1));
        CheckList([&](char* buf, unsigned long n) { return ini.GetKeyNames(s, buf, n); }, keys, keysNeeded);

        if (keys.size() > kMaxKeys) keys.resize(kMaxKeys);
        keys.push_back("k");
        for (const std::string& key : keys) {
            FUZZ_CHECK(key == "k" || ini.IsKeyExist(s, key.c_str()) == 1);
            ReadKey(ini, s, key.c_str());
        }
    }
    return 0;
}
