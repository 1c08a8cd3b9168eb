/*
 * CIni reads and writes one profile file, and its path m_pathName is its only state: each accessor
 * passes that path, with a section and key, to the utilkit::profile functions, which do the file
 * work. Typed values are stored as text. Numbers are written in a chosen base and doubles in the C
 * locale; booleans are "1" or "0". Byte blocks, points and rectangles are upper-case hex of
 * little-endian bytes, and arrays are joined by a delimiter. Buffer forms hand back lists as
 * strings each ended by a NUL, with one more NUL closing the list (DNT lists). JoinDNT and FillDNT
 * build them, and ParseDNTString walks them with a callback.
 */
#include "utilkit/Ini.h"

#include <locale.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Profile.h"

namespace {

namespace profile = utilkit::profile;

// Numbers, booleans and doubles are read from at most this many bytes of the
// value (NUL included).
constexpr unsigned long kNumberTextSize = 64;
// Digits written for base 2: values are 32 bits wide.
constexpr unsigned long kBinaryDigits = 32;
// Above this many decimals "%.*f" shows nothing new of a double.
constexpr int kMaxPrecision = 1074;
// Used when a caller passes a null delimiter; WriteArray also uses it for an empty one.
constexpr const char* kDefaultDelimiter = ",";

// The six C whitespace bytes (space and 9-13), independent of the process locale.
bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 99 ends the `< base` digit loop for any byte that is not a digit or letter, whatever the
    // base.
    return 99;
}

// What a C unsigned conversion of 32 bits makes of the text: leading blanks,
// an optional sign, "0x" in base 16, digits up to the first that is not one;
// a negative number wraps, a number too large gives 0xFFFFFFFF.
uint32_t ParseUnsigned32(const char* text, int base) {
    // Example: "-1" wraps to 0xFFFFFFFF, and "4294967296" overflows to 0xFFFFFFFF. Text with no
    // digits gives 0.
    const char* p = text;
    while (IsCSpace(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The prefix is skipped only when a hex digit follows, so "0x" alone reads as 0 and stops at
    // the 'x'.
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && DigitValue(p[2]) < 16) p += 2;
    uint64_t value = 0;
    bool overflow = false;
    for (int d; (d = DigitValue(*p)) < base; ++p) {
        if (!overflow) {
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            // Checked after every digit, so value never exceeds 0xFFFFFFFF * 36 + 35 and the
            // 64-bit sum cannot wrap. Later digits are still consumed.
            overflow = value > 0xFFFFFFFFu;
        }
    }
    if (overflow) return 0xFFFFFFFFu;
    const auto v = static_cast<uint32_t>(value);
    return negative ? 0u - v : v;
}

// The "C" locale, so that doubles use '.' whatever the process chose.
locale_t CLocale() {
    // Made once. If newlocale fails it is null, and FormatDouble and ParseDouble fall back to the
    // process locale.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

std::string FormatDouble(double value, int precision) {
    // A precision of 0 or less means 6 decimals: 2.5 becomes "2.500000".
    if (precision <= 0) precision = 6;
    precision = std::min(precision, kMaxPrecision);
    const locale_t c = CLocale();
    // uselocale changes only the calling thread's locale, and that locale is restored below.
    const locale_t previous = c ? uselocale(c) : static_cast<locale_t>(0);
    char small[64];
    int n = std::snprintf(small, sizeof small, "%.*f", precision, value);
    std::string out;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n > 0) {
        out.resize(static_cast<size_t>(n) + 1);
        n = std::snprintf(out.data(), out.size(), "%.*f", precision, value);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (c) uselocale(previous);
    return out;
}

double ParseDouble(const char* text) {
    const locale_t c = CLocale();
    // Parsing stops at the first byte that does not fit a number, so "1,5" gives 1; text with no
    // number gives 0.
    return c ? strtod_l(text, nullptr, c) : std::strtod(text, nullptr);
}

// The pieces are views into source, so source must outlive them. Empty pieces are dropped, after
// trimming when trim is set: "a,,b" gives "a" and "b", and an empty delimiter gives source as its
// only piece.
std::vector<std::string_view> Split(std::string_view source, std::string_view delimiter, bool trim) {
    std::vector<std::string_view> pieces;
    auto add = [&](std::string_view piece) {
        if (trim) piece = profile::Trim(piece);
        if (!piece.empty()) pieces.push_back(piece);
    };
    if (delimiter.empty()) {
        add(source);
        return pieces;
    }
    size_t pos = 0;
    for (size_t at; (at = source.find(delimiter, pos)) != std::string_view::npos; pos = at + delimiter.size()) {
        add(source.substr(pos, at - pos));
    }
    add(source.substr(pos));
    return pieces;
}

// Strings followed by their NULs, without the final NUL of a DNT list.
std::string JoinDNT(const std::vector<std::string>& strings) {
    std::string list;
    for (const std::string& s : strings) {
        list += s;
        // For {"a", "bc"} the list is "a\0bc\0", 5 bytes.
        list += '\0';
    }
    return list;
}

// Copies a DNT list into a buffer. When it does not fit, the list is cut to
// size - 2 bytes and closed with two NULs, and size - 2 is returned, so that
// a caller can tell. Without a buffer: a size that holds the whole list.
unsigned long FillDNT(const std::string& list, char* buffer, unsigned long size) {
    if (!buffer) return list.size() + 2;
    if (size == 0) return 0;
    // Fits with the closing NUL: a 5-byte list needs 6 bytes and returns 5.
    if (list.size() + 1 <= size) {
        std::memcpy(buffer, list.data(), list.size());
        buffer[list.size()] = '\0';
        return list.size();
    }
    if (size == 1) {
        buffer[0] = '\0';
        return 0;
    }
    // The cut may fall inside a string: a 5-byte list in 4 bytes becomes "a\0\0\0" and returns 2.
    std::memcpy(buffer, list.data(), size - 2);
    buffer[size - 2] = '\0';
    buffer[size - 1] = '\0';
    return size - 2;
}

char* NewCopy(std::string_view text) {
    // Allocated with new[]; the caller owns the copy. The result is never null.
    char* copy = new char[text.size() + 1];
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Each byte as two upper-case hexadecimal digits ("%02X"), no separators.
std::string HexText(const void* data, unsigned long length) {
    static const char kHex[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(data);
    // {0x0A, 0xFF} becomes "0AFF".
    std::string text(2 * static_cast<size_t>(length), '\0');
    for (unsigned long i = 0; i < length; ++i) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return text;
}

int HexDigit(char c) {
    const int d = DigitValue(c);
    return d < 16 ? d : -1;
}

void PutLE32(unsigned char* out, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    // Least significant byte first, whatever the host's byte order: -2 becomes FE FF FF FF.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(u >> (8 * i));
}

int32_t GetLE32(const unsigned char* in) {
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(in[i]) << (8 * i);
    return static_cast<int32_t>(u);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and path

CIni::CIni() = default;

CIni::CIni(const char* path) {
    if (path) m_pathName = path;
}

CIni::CIni(const CIni& other) = default;
CIni& CIni::operator=(const CIni& other) = default;
CIni::~CIni() = default;

void CIni::SetPathName(const char* path) {
    if (path) {
        m_pathName = path;
    } else {
        m_pathName.clear();
    }
}

unsigned long CIni::GetPathName(char* buffer, unsigned long size) const {
    // Without a buffer: the path's length, not counting the NUL.
    if (!buffer) return m_pathName.size();
    if (size == 0) return 0;
    // The path is cut to size - 1 bytes; the return is the count copied.
    const unsigned long n = std::min<unsigned long>(m_pathName.size(), size - 1);
    std::memcpy(buffer, m_pathName.data(), n);
    buffer[n] = '\0';
    return n;
}

std::string CIni::GetPathName() const { return m_pathName; }

// ---------------------------------------------------------------------------
// Strings

std::string CIni::ReadValue(const char* section, const char* key, const char* defaultValue) const {
    // A null section or key, or a missing key, gives the default, and a null default gives "".
    if (section && key) {
        if (std::optional<std::string> value = profile::ReadValue(m_pathName, section, key)) return *value;
    }
    return defaultValue ? defaultValue : "";
}

std::string CIni::ReadNumberText(const char* section, const char* key) const {
    std::string text = ReadValue(section, key, nullptr);
    // Number, boolean and double readers see at most the value's first 63 bytes.
    if (text.size() > kNumberTextSize - 1) text.resize(kNumberTextSize - 1);
    return text;
}

char* CIni::GetStringDynamic(const char* section, const char* key, const char* defaultValue) const {
    return NewCopy(ReadValue(section, key, defaultValue));
}

unsigned long CIni::GetString(const char* section, const char* key, char* buffer, unsigned long size,
                              const char* defaultValue) const {
    const std::string value = ReadValue(section, key, defaultValue);
    // Without a buffer: the value's full length.
    if (!buffer) return value.size();
    if (size == 0) return 0;
    const unsigned long n = std::min<unsigned long>(value.size(), size - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    // size itself comes back when the value was cut. For "hello" and size 4 the buffer holds "hel"
    // and 4 is returned.
    return value.size() < size ? value.size() : size;
}

std::string CIni::GetString(const char* section, const char* key, const char* defaultValue) const {
    return ReadValue(section, key, defaultValue);
}

int CIni::WriteString(const char* section, const char* key, const char* value) const {
    if (!section || !key) return 0;
    // A null value writes an empty string.
    return profile::WriteValue(m_pathName, section, key, value ? value : "") ? 1 : 0;
}

int CIni::AppendString(const char* section, const char* key, const char* text) const {
    if (!section || !key || !text) return 0;
    // A missing key reads as "", so appending then creates it.
    const std::string value = ReadValue(section, key, nullptr) + text;
    return WriteString(section, key, value.c_str());
}

// ---------------------------------------------------------------------------
// Numbers

int CIni::GetInt(const char* section, const char* key, int defaultValue, int base) const {
    // The value goes through its 32-bit pattern: "-5" parses to 0xFFFFFFFB and casts back to -5.
    return static_cast<int>(GetDWORD(section, key, static_cast<uint32_t>(defaultValue), base));
}

uint32_t CIni::GetUInt(const char* section, const char* key, uint32_t defaultValue, int base) const {
    return GetDWORD(section, key, defaultValue, base);
}

uint32_t CIni::GetDWORD(const char* section, const char* key, uint32_t defaultValue, int base) const {
    const std::string text = ReadNumberText(section, key);
    // Only an empty or missing value gives the default; text without digits such as "abc" parses
    // to 0.
    if (text.empty()) return defaultValue;
    return ParseUnsigned32(text.c_str(), ValidateBase(base));
}

int CIni::WriteInt(const char* section, const char* key, int value, int base) const {
    // 66 bytes: the size IntToString and UIntToString write into.
    char text[66];
    IntToString(value, text, base);
    return WriteString(section, key, text);
}

int CIni::WriteUInt(const char* section, const char* key, uint32_t value, int base) const {
    char text[66];
    UIntToString(value, text, base);
    return WriteString(section, key, text);
}

int CIni::WriteDWORD(const char* section, const char* key, uint32_t value, int base) const {
    return WriteUInt(section, key, value, base);
}

int CIni::IncreaseInt(const char* section, const char* key, int increment, int base) const {
    // Wraps around like the 32-bit value it is instead of overflowing.
    const uint32_t sum = static_cast<uint32_t>(GetInt(section, key, 0, base)) + static_cast<uint32_t>(increment);
    // A missing key counts as 0, so the first call writes the increment itself.
    return WriteInt(section, key, static_cast<int>(sum), base);
}

int CIni::IncreaseUInt(const char* section, const char* key, uint32_t increment, int base) const {
    // Unsigned addition wraps: 0xFFFFFFFF + 1 writes 0.
    return WriteUInt(section, key, GetUInt(section, key, 0, base) + increment, base);
}

double CIni::GetDouble(const char* section, const char* key, double defaultValue) const {
    const std::string text = ReadNumberText(section, key);
    // Only an empty value gives the default; text that is not a number parses to 0.0.
    if (text.empty()) return defaultValue;
    return ParseDouble(text.c_str());
}

int CIni::WriteDouble(const char* section, const char* key, double value, int precision) const {
    if (!section || !key) return 0;
    return WriteString(section, key, FormatDouble(value, precision).c_str());
}

int CIni::IncreaseDouble(const char* section, const char* key, double increment, int precision) const {
    return WriteDouble(section, key, GetDouble(section, key, 0.0) + increment, precision);
}

// ---------------------------------------------------------------------------
// Booleans and characters

int CIni::StringToBool(const char* text, int defaultValue) {
    if (!text || !*text) return defaultValue;
    // "true" and "yes" in any case are 1. Any other text is 1 when it parses to a nonzero number,
    // so "no" and "0" give 0, and "2" and "-1" give 1.
    if (profile::EqualNoCase(text, "true") || profile::EqualNoCase(text, "yes")) return 1;
    return ParseUnsigned32(text, 10) != 0 ? 1 : 0;
}

int CIni::GetBool(const char* section, const char* key, int defaultValue) const {
    return StringToBool(ReadNumberText(section, key).c_str(), defaultValue);
}

int CIni::WriteBool(const char* section, const char* key, int value) const {
    return WriteString(section, key, value ? "1" : "0");
}

int CIni::InvertBool(const char* section, const char* key) const {
    // A missing key reads as 0, so the first call writes "1".
    return WriteBool(section, key, !GetBool(section, key, 0));
}

char CIni::GetChar(const char* section, const char* key, char defaultValue) const {
    const std::string value = ReadValue(section, key, nullptr);
    // Only the value's first byte is returned.
    return value.empty() ? defaultValue : value[0];
}

int CIni::WriteChar(const char* section, const char* key, char c) const {
    const char text[2] = {c, '\0'};
    return WriteString(section, key, text);
}

// ---------------------------------------------------------------------------
// Byte blocks, points, rectangles

int CIni::WriteDataBlock(const char* section, const char* key, const void* data, unsigned long length) const {
    if (!data || !section || !key) return 0;
    return WriteString(section, key, HexText(data, length).c_str());
}

int CIni::AppendDataBlock(const char* section, const char* key, const void* data, unsigned long length) const {
    if (!data || !section || !key) return 0;
    return AppendString(section, key, HexText(data, length).c_str());
}

unsigned long CIni::GetDataBlock(const char* section, const char* key, void* buffer, unsigned long size,
                                 unsigned long offset) const {
    const std::string value = ReadValue(section, key, nullptr);
    // An odd final hex digit is ignored.
    const unsigned long n = value.size() / 2;
    if (offset >= n) return 0;
    for (char c : value) {
        // A single non-hex byte anywhere in the value rejects the whole block.
        if (HexDigit(c) < 0) return 0;
    }
    const unsigned long available = n - offset;
    if (!buffer) return available;
    // Example: "0AFF10" at offset 1 has 2 bytes available, FF and 10.
    const unsigned long count = std::min(available, size);
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long i = 0; i < count; ++i) {
        const size_t at = 2 * (offset + i);
        out[i] = static_cast<unsigned char>(HexDigit(value[at]) << 4 | HexDigit(value[at + 1]));
    }
    return count;
}

int CIni::WritePoint(const char* section, const char* key, IniPoint point) const {
    unsigned char bytes[8];
    PutLE32(bytes, point.x);
    PutLE32(bytes + 4, point.y);
    return WriteDataBlock(section, key, bytes, sizeof bytes);
}

IniPoint CIni::GetPoint(const char* section, const char* key, IniPoint defaultValue) const {
    unsigned char bytes[8];
    // Fewer than 8 stored bytes give the default; a longer block yields its first 8 bytes.
    if (GetDataBlock(section, key, bytes, sizeof bytes, 0) != sizeof bytes) return defaultValue;
    return {GetLE32(bytes), GetLE32(bytes + 4)};
}

int CIni::WriteRect(const char* section, const char* key, IniRect rect) const {
    unsigned char bytes[16];
    PutLE32(bytes, rect.left);
    PutLE32(bytes + 4, rect.top);
    PutLE32(bytes + 8, rect.right);
    PutLE32(bytes + 12, rect.bottom);
    return WriteDataBlock(section, key, bytes, sizeof bytes);
}

IniRect CIni::GetRect(const char* section, const char* key, IniRect defaultValue) const {
    unsigned char bytes[16];
    if (GetDataBlock(section, key, bytes, sizeof bytes, 0) != sizeof bytes) return defaultValue;
    return {GetLE32(bytes), GetLE32(bytes + 4), GetLE32(bytes + 8), GetLE32(bytes + 12)};
}

// ---------------------------------------------------------------------------
// Arrays

unsigned long CIni::GetArray(const char* section, const char* key, char* buffer, unsigned long size,
                             const char* delimiter, int trim) const {
    const std::string value = ReadValue(section, key, nullptr);
    if (!buffer) {
        const auto pieces = Split(value, delimiter ? delimiter : kDefaultDelimiter, trim != 0);
        if (pieces.empty()) return 0;
        // Sizes the list exactly: "a, b" trimmed gives "a" and "b", which need 2 + 2 + 1 = 5
        // bytes.
        unsigned long needed = 1;  // the final NUL
        for (std::string_view piece : pieces) needed += piece.size() + 1;
        return needed;
    }
    return StringSplit(value.c_str(), buffer, size, delimiter, trim);
}

void CIni::GetArray(const char* section, const char* key, std::vector<std::string>* array, const char* delimiter,
                    int /*trim: the pieces are always trimmed*/) const {
    if (!array) return;
    array->clear();
    const std::string value = ReadValue(section, key, nullptr);
    for (std::string_view piece : Split(value, delimiter ? delimiter : kDefaultDelimiter, true)) {
        array->emplace_back(piece);
    }
}

int CIni::WriteArray(const char* section, const char* key, const std::vector<std::string>* array, int count,
                     const char* delimiter) const {
    if (!array || !section || !key) return 0;
    // A negative count, or one at least the array's size, writes every element; 0 writes an empty
    // value.
    const size_t n =
        (count < 0 || static_cast<size_t>(count) >= array->size()) ? array->size() : static_cast<size_t>(count);
    const char* joint = (delimiter && *delimiter) ? delimiter : kDefaultDelimiter;
    std::string text;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += joint;
        text += (*array)[i];
    }
    return WriteString(section, key, text.c_str());
}

// ---------------------------------------------------------------------------
// Sections and keys

unsigned long CIni::GetSectionNames(char* buffer, unsigned long size) const {
    return FillDNT(JoinDNT(profile::SectionNames(m_pathName)), buffer, size);
}

void CIni::GetSectionNames(std::vector<std::string>* array) const {
    if (!array) return;
    *array = profile::SectionNames(m_pathName);
}

unsigned long CIni::GetKeyLines(const char* section, char* buffer, unsigned long size) const {
    if (!section) return 0;
    const auto lines = profile::SectionLines(m_pathName, section);
    // A missing section gives an empty list: "" in a buffer of at least one byte, or 2 without a
    // buffer.
    return FillDNT(lines ? JoinDNT(*lines) : std::string(), buffer, size);
}

void CIni::GetKeyLines(const char* section, std::vector<std::string>* array) const {
    if (!array) return;
    array->clear();
    if (!section) return;
    if (auto lines = profile::SectionLines(m_pathName, section)) *array = std::move(*lines);
}

unsigned long CIni::GetKeyNames(const char* section, char* buffer, unsigned long size) const {
    if (!section) return 0;
    // Two passes: without a buffer KeyPairProc only adds up the lengths, and the list's closing
    // NUL is added here; with one it copies keys that fit.
    if (buffer && size == 0) return 0;
    const auto lines = profile::SectionLines(m_pathName, section);
    const std::string list = lines ? JoinDNT(*lines) : std::string();
    KeyPairState state{buffer, size, 0};
    ParseDNTString(list.c_str(), KeyPairProc, &state);
    if (!buffer) return state.total > 0 ? state.total + 1 : 0;
    // KeyPairProc keeps total at most size - 1, so this closing NUL is inside the buffer.
    buffer[state.total] = '\0';
    return state.total;
}

void CIni::GetKeyNames(const char* section, std::vector<std::string>* array) const {
    if (!array) return;
    array->clear();
    if (!section) return;
    // Sizes the list first, then fills it and splits it into strings.
    const unsigned long needed = GetKeyNames(section, nullptr, 0);
    if (needed == 0) return;
    std::vector<char> list(needed);
    GetKeyNames(section, list.data(), needed);
    ParseDNTString(list.data(), SubStrAdd, array);
}

int CIni::DeleteSection(const char* section) const {
    if (!section) return 0;
    return profile::DeleteSection(m_pathName, section) ? 1 : 0;
}

int CIni::DeleteKey(const char* section, const char* key) const {
    if (!section || !key) return 0;
    return profile::DeleteKey(m_pathName, section, key) ? 1 : 0;
}

int CIni::IsSectionExist(const char* section) const {
    if (!section) return 0;
    return profile::SectionLines(m_pathName, section) ? 1 : 0;
}

int CIni::IsKeyExist(const char* section, const char* key) const {
    if (!section || !key) return 0;
    return profile::ReadValue(m_pathName, section, key) ? 1 : 0;
}

int CIni::CopySection(const char* srcSection, const char* destSection, int failIfExist) const {
    if (!srcSection || !destSection) return 0;
    // Names that are equal after trimming, in any case, would copy a section onto itself, and
    // MoveSection would then delete it; " main " against "Main" gives 0.
    if (profile::EqualNoCase(profile::Trim(srcSection), profile::Trim(destSection))) return 0;
    const auto lines = profile::SectionLines(m_pathName, srcSection);
    if (!lines) return 0;
    if (failIfExist && IsSectionExist(destSection)) return 0;
    // One rewrite replaces the destination whole, so that a failure leaves it
    // as it was.
    return profile::WriteSection(m_pathName, destSection, *lines) ? 1 : 0;
}

int CIni::CopyKey(const char* srcSection, const char* srcKey, const char* destSection, const char* destKey,
                  int failIfExist) const {
    if (!srcSection || !srcKey || !destSection || !destKey) return 0;
    if (profile::EqualNoCase(profile::Trim(srcSection), profile::Trim(destSection)) &&
        profile::EqualNoCase(profile::Trim(srcKey), profile::Trim(destKey))) {
        return 0;
    }
    const auto value = profile::ReadValue(m_pathName, srcSection, srcKey);
    if (!value) return 0;
    if (failIfExist && IsKeyExist(destSection, destKey)) return 0;
    return WriteString(destSection, destKey, value->c_str());
}

int CIni::MoveSection(const char* srcSection, const char* destSection, int failIfExist) const {
    // The source is deleted only after the copy succeeded; if that deletion fails, both sections
    // remain and 0 is returned.
    return CopySection(srcSection, destSection, failIfExist) && DeleteSection(srcSection) ? 1 : 0;
}

int CIni::MoveKey(const char* srcSection, const char* srcKey, const char* destSection, const char* destKey,
                  int failIfExist) const {
    return CopyKey(srcSection, srcKey, destSection, destKey, failIfExist) && DeleteKey(srcSection, srcKey) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Static helpers

int CIni::ParseDNTString(const char* list, DNTCallback callback, void* param) {
    if (!list || !callback) return 0;
    // The first empty string ends the list, as in "a\0b\0\0". A callback returning 0 stops the
    // walk, and the result is 0.
    for (const char* p = list; *p; p += std::strlen(p) + 1) {
        if (!callback(p, param)) return 0;
    }
    return 1;
}

unsigned long CIni::StringSplit(const char* source, char* dest, unsigned long size, const char* delimiter, int trim) {
    if (!source || !dest || size == 0) return 0;
    dest[0] = '\0';
    if (!*source) return 0;
    unsigned long used = 0;
    // The last byte is kept for the NUL that closes the list.
    for (std::string_view piece : Split(source, delimiter ? delimiter : kDefaultDelimiter, trim != 0)) {
        const unsigned long left = size - 1 - used;
        // A piece needs at least one byte of text and its NUL; once fewer are left, the remaining
        // pieces are dropped. Longer pieces are cut to fit.
        if (left < 2) break;
        const unsigned long n = std::min<unsigned long>(piece.size(), left - 1);
        std::memcpy(dest + used, piece.data(), n);
        dest[used + n] = '\0';
        used += n + 1;
    }
    dest[used] = '\0';
    // The count excludes the closing NUL. "ab,cd" in 5 bytes gives "ab\0\0" and 3.
    return used;
}

int CIni::TrimString(char* text) {
    if (!text) return 0;
    const size_t length = std::strlen(text);
    const std::string_view trimmed = profile::Trim(std::string_view(text, length));
    // 1 only when blanks were removed; the text is shifted in place.
    if (trimmed.size() == length) return 0;
    std::memmove(text, trimmed.data(), trimmed.size());
    text[trimmed.size()] = '\0';
    return 1;
}

char* CIni::StrDupEx(const char* start, const char* end) {
    // A null or reversed range gives an empty copy rather than null.
    if (!start || !end || end < start) return NewCopy({});
    return NewCopy(std::string_view(start, static_cast<size_t>(end - start)));
}

void CIni::IntToString(int value, char* buffer, int base) {
    if (!buffer) return;
    switch (ValidateBase(base)) {
        case 2:
        case 8:
        // Bases 2, 8 and 16 show the 32-bit pattern: -1 in base 16 is "FFFFFFFF", which GetInt
        // with base 16 reads back as -1.
        case 16: UIntToString(static_cast<uint32_t>(value), buffer, base); break;
        // The buffer is taken to hold 66 bytes.
        default: std::snprintf(buffer, 66, "%d", value); break;
    }
}

void CIni::UIntToString(uint32_t value, char* buffer, int base) {
    if (!buffer) return;
    switch (ValidateBase(base)) {
        case 2: ToBinaryString(value, buffer, kBinaryDigits + 1); break;
        case 8: std::snprintf(buffer, 66, "%o", value); break;
        case 16: std::snprintf(buffer, 66, "%X", value); break;
        default: std::snprintf(buffer, 66, "%u", value); break;
    }
}

void CIni::ToBinaryString(uint32_t value, char* buffer, unsigned long size) {
    if (!buffer || size == 0) return;
    int top = 31;
    while (top > 0 && !(value >> top & 1u)) --top;
    unsigned long n = 0;
    // When the buffer is too small, the low digits are the ones dropped.
    for (int bit = top; bit >= 0 && n + 1 < size; --bit) buffer[n++] = (value >> bit & 1u) ? '1' : '0';
    buffer[n] = '\0';
}

// Any base other than 2, 8 or 16 means decimal.
int CIni::ValidateBase(int base) { return (base == 2 || base == 8 || base == 16) ? base : 10; }

int CIni::SubStrCompare(const char* piece, void* param) {
    const char* wanted = static_cast<const char*>(param);
    if (!piece || !wanted) return 1;
    // 0 on a match, in any case, so that ParseDNTString stops and returns 0; a null piece or
    // wanted string counts as no match.
    return profile::EqualNoCase(piece, wanted) ? 0 : 1;
}

int CIni::SubStrAdd(const char* piece, void* param) {
    if (!piece || !param) return 0;
    static_cast<std::vector<std::string>*>(param)->emplace_back(piece);
    return 1;
}

int CIni::KeyPairProc(const char* line, void* param) {
    auto* state = static_cast<KeyPairState*>(param);
    if (!line || !state) return 0;
    const char* eq = std::strchr(line, '=');
    // Lines without '=' or starting with it are skipped; the walk goes on.
    if (!eq || eq == line) return 1;
    // Only the key part is kept, blanks removed: "  Name = x" gives "Name".
    const std::string_view key = profile::Trim(std::string_view(line, static_cast<size_t>(eq - line)));
    if (key.empty()) return 1;  // an empty string would end the list
    if (!state->buffer) {
        state->total += key.size() + 1;
        return 1;
    }
    // Room for the key's NUL and, after it, the one that closes the list.
    const unsigned long left = state->size > state->total + 1 ? state->size - 1 - state->total : 0;
    if (left < 2) return 1;
    const unsigned long n = std::min<unsigned long>(key.size(), left - 1);
    std::memcpy(state->buffer + state->total, key.data(), n);
    state->buffer[state->total + n] = '\0';
    state->total += n + 1;
    return 1;
}
