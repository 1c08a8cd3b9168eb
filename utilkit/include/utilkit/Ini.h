#pragma once

// CIni: typed access to one INI file.
//
// Every value is kept as text in the file; the class defines how numbers,
// booleans, doubles, characters, byte blocks, points, rectangles and
// delimited arrays are turned into text and back. The file itself is read and
// written by utilkit's own profile layer:
//
//  - "[section]" lines open sections, "key=value" lines hold values; section
//    and key names are compared without regard to ASCII letter case, and
//    blanks around names and values are not part of them;
//  - lines whose first non-blank character is ';' or '#' are comments; they
//    and every other line are kept as they are when the file is rewritten;
//  - a missing or unreadable file reads as empty; every write reads the whole
//    file, changes it and replaces it whole (a new file is created, its folder
//    must exist); writes are serialised within the process;
//  - values have no length limit. A write that would break the file's
//    structure is refused with 0: a section name holding ']' or a line break,
//    a key that is empty or holds '=' or a line break or starts with '[', ';'
//    or '#', a value holding a line break.
//
// Reads fall back to their default, writes return 1 on success and 0 on
// failure or missing arguments (a null section or key, or no path).
//
// Buffers: a function that fills a caller's text buffer always leaves it
// NUL-terminated when its size is at least 1. A double-null-terminated list
// ("DNT list") is a run of strings, each ended by a NUL, with one more NUL
// after the last; an empty list is a single NUL.
//
// Numbers are 32 bits wide (int32_t / uint32_t); doubles are written and read
// with '.' as the decimal point whatever the process's locale.

#include <cstdint>
#include <string>
#include <vector>

#include "utilkit/UtilkitExport.h"

// A point and a rectangle as they are stored: the members' bytes in this
// order, each member a 32-bit little-endian integer.
struct IniPoint {
    int32_t x;
    int32_t y;
};
struct IniRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};
static_assert(sizeof(IniPoint) == 8 && sizeof(IniRect) == 16);

class UTILKIT_API CIni {
public:
    // Called by ParseDNTString with each string of a list; return 0 to stop.
    using DNTCallback = int (*)(const char* piece, void* param);

    CIni();
    explicit CIni(const char* path);  // copies the path if not null
    CIni(const CIni& other);          // the copy has its own path
    CIni& operator=(const CIni& other);
    virtual ~CIni();

    // ---- path ---------------------------------------------------------------
    // Non-null: replaces the path by a copy; null: empties the path.
    void SetPathName(const char* path);
    // Copies at most size - 1 bytes of the path and a NUL into the buffer and
    // returns the length of what the buffer holds; a null buffer returns the
    // length of the whole path.
    unsigned long GetPathName(char* buffer, unsigned long size) const;
    std::string GetPathName() const;

    // ---- strings ------------------------------------------------------------
    // The value (or the default, or "" without one) cut to size - 1 bytes and
    // NUL-terminated. Returns the value's length when it fits (length < size),
    // otherwise size. A null buffer only returns the length.
    unsigned long GetString(const char* section, const char* key, char* buffer, unsigned long size,
                            const char* defaultValue = nullptr) const;
    std::string GetString(const char* section, const char* key, const char* defaultValue = nullptr) const;
    int WriteString(const char* section, const char* key, const char* value) const;  // null value writes ""
    int AppendString(const char* section, const char* key, const char* text) const;  // null text -> 0

    // ---- numbers ------------------------------------------------------------
    // base 2, 8 or 16; any other value means 10. Reading: an empty or absent
    // value gives the default; otherwise the text is read as a C unsigned
    // conversion of 32 bits would read it (leading blanks, an optional sign,
    // "0x" allowed in base 16, saturating at 0xFFFFFFFF), so "-5" read as an
    // int gives -5.
    int GetInt(const char* section, const char* key, int defaultValue, int base = 10) const;
    uint32_t GetUInt(const char* section, const char* key, uint32_t defaultValue, int base = 10) const;
    uint32_t GetDWORD(const char* section, const char* key, uint32_t defaultValue, int base = 10) const;
    // Bases 2, 8, 16 write the value's 32 bits as an unsigned number; other
    // bases write a signed decimal.
    int WriteInt(const char* section, const char* key, int value, int base = 10) const;
    // Base 8 octal, 16 upper-case hexadecimal without prefix, 2 binary digits,
    // other bases decimal.
    int WriteUInt(const char* section, const char* key, uint32_t value, int base = 10) const;
    int WriteDWORD(const char* section, const char* key, uint32_t value, int base = 10) const;
    int IncreaseInt(const char* section, const char* key, int increment = 1, int base = 10) const;
    int IncreaseUInt(const char* section, const char* key, uint32_t increment = 1, int base = 10) const;

    double GetDouble(const char* section, const char* key, double defaultValue) const;
    // precision > 0: that many decimals (at most 1074, which already shows any
    // double exactly); otherwise six.
    int WriteDouble(const char* section, const char* key, double value, int precision = -1) const;
    int IncreaseDouble(const char* section, const char* key, double increment, int precision = -1) const;

    // ---- booleans and characters ---------------------------------------------
    // "true" or "yes" in any letter case -> 1; otherwise 1 when the text's
    // decimal value is not zero, else 0; empty or absent -> the default.
    int GetBool(const char* section, const char* key, int defaultValue) const;
    static int StringToBool(const char* text, int defaultValue);
    int WriteBool(const char* section, const char* key, int value) const;  // "1" or "0"
    int InvertBool(const char* section, const char* key) const;
    // The first byte of the value, or the default when it is empty.
    char GetChar(const char* section, const char* key, char defaultValue) const;
    int WriteChar(const char* section, const char* key, char c) const;

    // ---- byte blocks, points, rectangles ---------------------------------------
    // Each byte as two upper-case hexadecimal digits, no separators.
    int WriteDataBlock(const char* section, const char* key, const void* data, unsigned long length) const;
    int AppendDataBlock(const char* section, const char* key, const void* data, unsigned long length) const;
    // Copies up to size bytes of the block, starting at byte offset, and
    // returns their count; a null buffer returns the bytes available from the
    // offset. 0 when the value holds anything but hexadecimal digits or when
    // the offset is not inside the block. An odd last digit is ignored.
    unsigned long GetDataBlock(const char* section, const char* key, void* buffer, unsigned long size,
                               unsigned long offset = 0) const;
    int WritePoint(const char* section, const char* key, IniPoint point) const;
    IniPoint GetPoint(const char* section, const char* key, IniPoint defaultValue) const;
    int WriteRect(const char* section, const char* key, IniRect rect) const;
    IniRect GetRect(const char* section, const char* key, IniRect defaultValue) const;

    // ---- arrays -------------------------------------------------------------
    // Splits the value at every occurrence of the delimiter ("," when null)
    // into a DNT list, trimming the pieces if trim is set and dropping empty
    // ones. Returns the bytes used without the final NUL; an empty value gives
    // 0. A null buffer returns the size of a buffer that holds the whole list,
    // final NUL included (0 for an empty value). Pass it typed,
    // static_cast<char*>(nullptr): the vector form takes a pointer too.
    unsigned long GetArray(const char* section, const char* key, char* buffer, unsigned long size,
                           const char* delimiter = nullptr, int trim = 1) const;
    // Empties the array and appends each piece; these pieces are always
    // trimmed, whatever trim says.
    void GetArray(const char* section, const char* key, std::vector<std::string>* array,
                  const char* delimiter = nullptr, int trim = 1) const;
    // Writes the first count elements (all when count is negative or not below
    // the size) joined by the delimiter ("," when null or empty).
    int WriteArray(const char* section, const char* key, const std::vector<std::string>* array, int count = -1,
                   const char* delimiter = nullptr) const;

    // ---- sections and keys ---------------------------------------------------
    // With a buffer: the section names as a DNT list; returns the bytes stored
    // without the final NUL, or size - 2 when the list had to be cut. Without
    // a buffer: a size that holds the whole list (the list's length + 2).
    unsigned long GetSectionNames(char* buffer, unsigned long size) const;
    void GetSectionNames(std::vector<std::string>* array) const;
    // The same for the lines of one section (each "key=value" as it stands,
    // blanks around it removed; comments and blank lines left out).
    unsigned long GetKeyLines(const char* section, char* buffer, unsigned long size) const;
    void GetKeyLines(const char* section, std::vector<std::string>* array) const;
    // The key of every line that holds '=' after its first character,
    // trimmed, as a DNT list; returns the bytes used without the final NUL. A
    // null buffer returns the size of a buffer that holds the whole list,
    // final NUL included.
    unsigned long GetKeyNames(const char* section, char* buffer, unsigned long size) const;
    void GetKeyNames(const char* section, std::vector<std::string>* array) const;

    int DeleteSection(const char* section) const;               // 1 when the section is gone afterwards
    int DeleteKey(const char* section, const char* key) const;  // 1 when the key is gone afterwards
    // 1 if a section / a key of that name is in the file, 0 otherwise or for
    // a null name. A key exists whatever its value, even an empty one.
    int IsSectionExist(const char* section) const;
    int IsKeyExist(const char* section, const char* key) const;

    // Copy: 0 for a null name, for source and destination that are the same
    // (ignoring case), for a missing source, or when failIfExist is set and
    // the destination exists. CopySection replaces the destination section by
    // the source's lines; CopyKey writes the source value to the destination.
    // Move: copy, then delete the source; 1 only if both succeed.
    int CopySection(const char* srcSection, const char* destSection, int failIfExist = 1) const;
    int CopyKey(const char* srcSection, const char* srcKey, const char* destSection, const char* destKey,
                int failIfExist = 1) const;
    int MoveSection(const char* srcSection, const char* destSection, int failIfExist = 1) const;
    int MoveKey(const char* srcSection, const char* srcKey, const char* destSection, const char* destKey,
                int failIfExist = 1) const;

    // ---- list helpers ---------------------------------------------------------
    // Calls callback(piece, param) for each string of a DNT list, in order,
    // up to the first empty string. 0 if the list or the callback is null or a
    // callback returned 0; otherwise 1.
    static int ParseDNTString(const char* list, DNTCallback callback, void* param);

protected:
    // Splits source at every occurrence of delimiter into a DNT list in
    // dest (at most size bytes, final NUL included); pieces are trimmed if trim
    // is set, empty pieces dropped, a piece that does not fit is cut. A null
    // delimiter means ","; an empty delimiter copies at most size - 1 bytes of
    // the source. Returns the bytes used without the final NUL.
    static unsigned long StringSplit(const char* source, char* dest, unsigned long size, const char* delimiter,
                                     int trim);
    // Removes tab, line feed, carriage return and space from both ends, in
    // place; 1 if anything was removed.
    static int TrimString(char* text);
    // A new[]-allocated copy of [start, end); release with delete[].
    static char* StrDupEx(const char* start, const char* end);
    // Number text into buffer, which must hold at least 66 bytes.
    static void IntToString(int value, char* buffer, int base);
    static void UIntToString(uint32_t value, char* buffer, int base);
    // The binary digits of value, most significant first, without leading
    // zeros ("0" for zero); at most size - 1 digits and a NUL, nothing for
    // size 0.
    static void ToBinaryString(uint32_t value, char* buffer, unsigned long size);
    static int ValidateBase(int base);  // 2, 8 or 16 as given, anything else 10
    // ParseDNTString callbacks: SubStrCompare returns 0 (stop) when piece equals
    // the text param points to, ignoring case; SubStrAdd appends piece to the
    // std::vector<std::string> param points to; KeyPairProc adds the key of a
    // "key=value" line to a KeyPairState.
    static int SubStrCompare(const char* piece, void* param);
    static int SubStrAdd(const char* piece, void* param);
    struct KeyPairState {
        char* buffer;         // may be null: only count
        unsigned long size;   // bytes of buffer, final NUL included
        unsigned long total;  // bytes used (or needed) without the final NUL
    };
    static int KeyPairProc(const char* line, void* state);
    // The value (any length) or a copy of the default ("" when null); without
    // a section or key, the default. new[]-allocated: release with delete[].
    char* GetStringDynamic(const char* section, const char* key, const char* defaultValue) const;

private:
    std::string ReadValue(const char* section, const char* key, const char* defaultValue) const;
    std::string ReadNumberText(const char* section, const char* key) const;

    std::string m_pathName;  // empty when there is no path
};
