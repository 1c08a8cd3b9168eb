/*
 * Checks the behaviour of CIni, an INI file reader and writer, with GoogleTest. Most tests use the
 * IniFile fixture, which makes a fresh temporary folder per test, points its IniProbe at test.ini
 * inside it and writes raw file text with Put. The tests then call CIni's getters and writers and
 * compare the results and, through Content, the file's exact bytes. IniProbe only re-exports
 * protected helpers so the IniHelpers tests can call them. ListOf turns the double-null-terminated
 * lists that the list getters and helpers fill into vectors, and fails the test if a list is not
 * closed inside its buffer. Most tests loop over a table of cases, rewriting the file or the same
 * key each time so the cases stay independent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utilkit/Ini.h"

namespace {

// The protected helpers, reachable for tests.
class IniProbe : public CIni {
public:
    using CIni::CIni;
    using CIni::GetStringDynamic;
    using CIni::IntToString;
    using CIni::KeyPairProc;
    using CIni::KeyPairState;
    using CIni::StrDupEx;
    using CIni::StringSplit;
    using CIni::SubStrAdd;
    using CIni::SubStrCompare;
    using CIni::ToBinaryString;
    using CIni::TrimString;
    using CIni::UIntToString;
    using CIni::ValidateBase;
};

// A DNT list as the strings it holds; fails the test if it runs past `size`.
std::vector<std::string> ListOf(const char* list, size_t size) {
    // Walks a double-null-terminated list of `size` bytes: each string ends at its '\0', and a
    // '\0' where the next string would start closes the list. Example: "ab\0c\0\0" with size 6
    // yields "ab" (at goes 0 to 3), then "c" (at goes 3 to 5), and list[5] closes it.
    std::vector<std::string> out;
    size_t at = 0;
    while (true) {
        // Reaching size before the closing '\0' means the list was cut without being closed; the
        // check fails the test and the next line stops the loop so nothing past the buffer is
        // read.
        EXPECT_LT(at, size) << "list not closed inside its buffer";
        if (at >= size || list[at] == '\0') break;
        // strnlen is bounded by the bytes left, so an unterminated last string cannot read beyond
        // the buffer; a length that reaches size - at is flagged on the next line.
        const size_t len = strnlen(list + at, size - at);
        EXPECT_LT(at + len, size) << "string not closed inside its buffer";
        out.emplace_back(list + at, len);
        // Skips the string and its terminator to reach the start of the next one.
        at += len + 1;
    }
    return out;
}

using Strings = std::vector<std::string>;

// A temporary folder with one INI file in it, removed afterwards.
class IniFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array rather than a string literal.
        char pattern[] = "/tmp/utilkit-ini-XXXXXX";
        // A failed mkdtemp ends the setup, so no test runs without its own folder.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/test.ini";
        // Only the path is set; the file itself does not exist until a test calls Put or a write
        // method.
        m_ini.SetPathName(m_path.c_str());
    }
    // remove_all also takes any link, subfolder or extra file a test created in the folder.
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void Put(const std::string& content) const { Put(m_path, content); }
    static void Put(const std::string& path, const std::string& content) {
        // Binary mode keeps "\r\n" and other bytes exactly as given, and trunc replaces the whole
        // file, so Put("") leaves an empty file and each call starts a case afresh.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string Content() const {
        // Read in binary mode so the comparisons see carriage returns and leading bytes exactly as
        // they are in the file.
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Puts `value` as key "k" of section "s".
    void PutValue(const std::string& value) const { Put("[s]\nk=" + value + "\n"); }

    std::string m_dir;
    std::string m_path;
    // SetUp points this object at m_path, and each fixture test uses it for its reads and writes.
    IniProbe m_ini;
};

// ---------------------------------------------------------------------------
// Reading the file

TEST_F(IniFile, ReadsValuesIgnoringCaseAndBlanks) {
    // The text mixes a ';' comment, a key before any section, blanks around names and values, a
    // '#' line, CRLF endings in the "[ TLV ]" section, an empty value, a line without '=' and a
    // line "==x", so each read below hits one of these.
    Put("; comment\nstray=before any section\n[Serial]\n  Port = 3 \nPath=/dev/ttyUSB0\n# Port=4\n\n"
        "[ TLV ]\r\nEnable=yes\r\nEmpty=\nline without equals\n==x\n");
    // Section and key lookups ignore case, so "serial" and "PORT" find [Serial] and Port; the
    // value comes back trimmed as "3".
    EXPECT_EQ(m_ini.GetString("serial", "PORT"), "3");
    // Blanks around the requested section name are ignored too, matching the header spelled
    // "[Serial]".
    EXPECT_EQ(m_ini.GetString(" SERIAL ", "path"), "/dev/ttyUSB0");
    EXPECT_EQ(m_ini.GetInt("Serial", "Port", 9), 3);
    // "yes" reads as true; the absent key on the next line returns its default 7 unchanged rather
    // than 0 or 1.
    EXPECT_EQ(m_ini.GetBool("tlv", "enable", 0), 1);
    EXPECT_EQ(m_ini.GetBool("tlv", "absent", 7), 7);
    EXPECT_EQ(m_ini.GetString("TLV", "absent", "dflt"), "dflt");
    EXPECT_EQ(m_ini.GetString("TLV", "Empty", "dflt"), "");  // present but empty: not the default
    // An unknown section with the two-argument GetString yields an empty string.
    EXPECT_EQ(m_ini.GetString("Nope", "Port"), "");
    EXPECT_EQ(m_ini.GetString("", "stray", "none"), "none");  // lines before any section belong to none
    EXPECT_EQ(m_ini.IsKeyExist("Serial", "# Port"), 0);       // comments are not keys
    // A line without '=' is not a key, even though it sits inside [ TLV ].
    EXPECT_EQ(m_ini.IsKeyExist("TLV", "line without equals"), 0);
}

TEST_F(IniFile, MissingFileOrNoPathReadsAsEmptyEverywhere) {
    // Each CIni is taken by value from the initializer list, so the loop also runs through
    // copying; the three objects cover a missing file, no path at all, and a path naming a folder.
    for (CIni ini : {CIni((m_dir + "/absent.ini").c_str()), CIni(), CIni(m_dir.c_str()) /* a folder */}) {
        // The 'x' filler shows whether the list getters write the empty-list terminator into
        // buffer[0].
        char buffer[8] = "xxxxxxx";
        EXPECT_EQ(ini.GetString("s", "k", "d"), "d");
        EXPECT_EQ(ini.GetInt("s", "k", 42), 42);
        EXPECT_EQ(ini.GetBool("s", "k", 1), 1);
        EXPECT_EQ(ini.IsSectionExist("s"), 0);
        EXPECT_EQ(ini.IsKeyExist("s", "k"), 0);
        // With nothing readable the section list is empty: the result is 0 and only the closing
        // '\0' is written.
        EXPECT_EQ(ini.GetSectionNames(buffer, sizeof buffer), 0u);
        EXPECT_EQ(buffer[0], '\0');
        EXPECT_EQ(ini.GetKeyNames("s", buffer, sizeof buffer), 0u);
        Strings names{"old"};
        // The vector form clears what the caller put in, so "old" must be gone.
        ini.GetSectionNames(&names);
        EXPECT_TRUE(names.empty());
    }
    // None of the reads above creates the file.
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/absent.ini"));
}

TEST_F(IniFile, DuplicateSectionsAndKeysReadTheFirst) {
    // [a] and [A] are one section by name; its first part holds k twice and its second part adds
    // j.
    Put("[a]\nk=1\nk=2\n[b]\nk=3\n[A]\nk=4\nj=5\n");
    // The first k of the first [a] wins, so "1" rather than "2" or "4".
    EXPECT_EQ(m_ini.GetString("a", "k"), "1");
    EXPECT_EQ(m_ini.IsKeyExist("a", "j"), 0);  // only in the second [A]
    Strings names;
    m_ini.GetSectionNames(&names);
    // The repeated [A] is listed once, under the first spelling.
    EXPECT_EQ(names, (Strings{"a", "b"}));
    EXPECT_EQ(m_ini.DeleteKey("a", "k"), 1);  // every k of the section goes
    EXPECT_EQ(m_ini.IsKeyExist("a", "k"), 0);
    EXPECT_EQ(m_ini.DeleteSection("A"), 1);  // and every [a]
    EXPECT_EQ(m_ini.IsSectionExist("a"), 0);
    // Deleting removed both k lines and both [a] parts, leaving only [b] with no blank lines
    // around it.
    EXPECT_EQ(Content(), "[b]\nk=3\n");
}

// ---------------------------------------------------------------------------
// Strings

TEST_F(IniFile, GetStringIntoABufferCutsAndTerminates) {
    PutValue("hello");
    // Each case gives the buffer size passed in, the expected result and the text the buffer holds
    // afterwards.
    struct Case {
        unsigned long size;
        unsigned long result;
        const char* held;
    } cases[] = {{10, 5, "hello"}, {6, 5, "hello"}, {5, 5, "hell"}, {2, 2, "h"}, {1, 1, ""}};
    for (const Case& c : cases) {
        char buffer[16];
        // The '#' fill shows any byte written beyond the given size, checked on buffer[c.size].
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(m_ini.GetString("s", "k", buffer, c.size, nullptr), c.result) << c.size;
        EXPECT_STREQ(buffer, c.held) << c.size;
        EXPECT_EQ(buffer[c.size], '#') << "wrote past the size " << c.size;
    }
    char untouched = '#';
    // Size 0 writes nothing at all, not even a '\0', and returns 0.
    EXPECT_EQ(m_ini.GetString("s", "k", &untouched, 0, nullptr), 0u);
    EXPECT_EQ(untouched, '#');
    // A null buffer with size 0 asks for the length, 5 here, so a caller can size its buffer
    // first.
    EXPECT_EQ(m_ini.GetString("s", "k", nullptr, 0, nullptr), 5u);
    char buffer[16];
    // The default is copied when the key is absent, and the result is its length, 4.
    EXPECT_EQ(m_ini.GetString("s", "absent", buffer, sizeof buffer, "dflt"), 4u);
    EXPECT_STREQ(buffer, "dflt");
    // A null section also falls back to the default, "d2" with result 2.
    EXPECT_EQ(m_ini.GetString(nullptr, "k", buffer, sizeof buffer, "d2"), 2u);
    EXPECT_STREQ(buffer, "d2");
    // A null key with a null default gives an empty string and 0.
    EXPECT_EQ(m_ini.GetString("s", nullptr, buffer, sizeof buffer, nullptr), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST_F(IniFile, WritesAndAppendsStringsOfAnyLength) {
    // WriteString creates the file and section; AppendString then adds "+two" directly to the
    // existing value.
    EXPECT_EQ(m_ini.WriteString("s", "k", "one"), 1);
    EXPECT_EQ(m_ini.AppendString("s", "k", "+two"), 1);
    EXPECT_EQ(m_ini.GetString("s", "k"), "one+two");
    // Appending to an absent key writes the text as a new value.
    EXPECT_EQ(m_ini.AppendString("s", "new", "x"), 1);
    EXPECT_EQ(m_ini.GetString("s", "new"), "x");
    // A null value makes AppendString fail, while the next line shows WriteString takes a null
    // value as an empty one.
    EXPECT_EQ(m_ini.AppendString("s", "k", nullptr), 0);
    EXPECT_EQ(m_ini.WriteString("s", "k", nullptr), 1);  // an empty value
    EXPECT_EQ(m_ini.IsKeyExist("s", "k"), 1);
    // The key exists with an empty value, so the default "d" is not used.
    EXPECT_EQ(m_ini.GetString("s", "k", "d"), "");

    // A 200000-byte value checks that lines are not cut at a fixed length on writing or reading.
    const std::string big(200000, 'v');
    EXPECT_EQ(m_ini.WriteString("s", "big", big.c_str()), 1);
    EXPECT_EQ(m_ini.GetString("s", "big"), big);
    // GetStringDynamic returns a new[] array that the caller owns and frees with delete[].
    char* dynamic = m_ini.GetStringDynamic("s", "big", nullptr);
    EXPECT_EQ(std::string(dynamic), big);
    delete[] dynamic;
    // With a null section the returned copy holds the default.
    dynamic = m_ini.GetStringDynamic(nullptr, "big", "dflt");
    EXPECT_STREQ(dynamic, "dflt");
    delete[] dynamic;
    // An absent key with a null default still returns an allocated empty string, not a null
    // pointer, which EXPECT_STREQ would reject.
    dynamic = m_ini.GetStringDynamic("s", "absent", nullptr);
    EXPECT_STREQ(dynamic, "");
    delete[] dynamic;

    // UTF-8 text passes through unchanged.
    EXPECT_EQ(m_ini.WriteString("系统", "名称", "信息 错误"), 1);
    // Non-ASCII UTF-8 text in section, key and value is stored and found byte for byte.
    EXPECT_EQ(m_ini.GetString("系统", "名称"), "信息 错误");
}

// What a write puts into the file: the value (and key) trimmed of blanks
// at both ends, inner blanks kept. Reads trim again, so
// only the file's bytes show it.
TEST_F(IniFile, WrittenValuesAreTrimmedInTheFile) {
    // Each case pairs a value with the exact line the file should hold for it.
    const struct {
        const char* value;
        const char* line;
    } cases[] = {
        {"  padded value \t", "k=padded value"},
        {"\tsplit\tinside ", "k=split\tinside"},
        {" \t ", "k="},
        {"plain", "k=plain"},
    };
    // Blanks at the ends are removed but a tab inside a value is kept, and a value of blanks only
    // becomes an empty value written as "k=".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Put("") empties the file so each case writes a fresh [s] section.
        Put("");
        // The key "  k\t" is trimmed to "k" in the same way as the value.
        ASSERT_EQ(m_ini.WriteString("s", "  k\t", c.value), 1);
        const std::string text = Content();
        // Finding the line between two '\n' bytes proves it starts a line and ends right after the
        // trimmed text.
        EXPECT_NE(text.find(std::string("\n") + c.line + "\n"), std::string::npos) << text;
        // No blank follows the written line text anywhere in the file.
        EXPECT_EQ(text.find(std::string(c.line) + " "), std::string::npos) << text;
    }
}

TEST_F(IniFile, NullNamesOrNoPathMakeWritesFail) {
    // Default-constructed, so it has no path.
    CIni noPath;
    const std::vector<std::string> array{"a"};
    const unsigned char bytes[1] = {1};
    // Both objects are used through const pointers, so every write and delete method called here
    // works on a const CIni.
    for (const CIni* ini : {static_cast<const CIni*>(&m_ini), static_cast<const CIni*>(&noPath)}) {
        // Only the object with a path may succeed on the final write.
        const bool real = ini == &m_ini;
        EXPECT_EQ(ini->WriteString(nullptr, "k", "v"), 0);
        EXPECT_EQ(ini->WriteString("s", nullptr, "v"), 0);
        EXPECT_EQ(ini->WriteInt(nullptr, "k", 1), 0);
        EXPECT_EQ(ini->WriteDouble("s", nullptr, 1.0), 0);
        EXPECT_EQ(ini->WriteBool(nullptr, "k", 1), 0);
        EXPECT_EQ(ini->WriteDataBlock("s", nullptr, bytes, 1), 0);
        EXPECT_EQ(ini->WriteArray(nullptr, "k", &array), 0);
        EXPECT_EQ(ini->DeleteKey(nullptr, "k"), 0);
        EXPECT_EQ(ini->DeleteSection(nullptr), 0);
        // The same write with valid names succeeds only when a path is set, returning 1 for m_ini
        // and 0 for noPath.
        EXPECT_EQ(ini->WriteString("s", "k", "v"), real ? 1 : 0);
    }
    // Only the one valid write reached the file.
    EXPECT_EQ(m_ini.GetString("s", "k"), "v");
}

// Writes that would change the file's structure are refused and leave it as it was.
TEST_F(IniFile, RefusesNamesAndValuesThatWouldBreakTheFile) {
    // The file starts with one valid key so the final check can show nothing changed it.
    Put("[s]\nk=v\n");
    // Each case is refused: a ']' or a line break in a section name; a key containing '=', an
    // empty or blank-only key, a key starting with '[', ';' or '#' after blanks, or a key holding
    // a line break; a value holding '\n' or '\r', including one that would add an "[evil]"
    // section.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"a]b", "k", "v"},
        {"a\nb", "k", "v"},
        {"s\r", "k", "v"},
        {"s", "k=x", "v"},
        {"s", "", "v"},
        {"s", "  ", "v"},
        {"s", "[k", "v"},
        {"s", ";k", "v"},
        {"s", " #k", "v"},
        {"s", "k\n", "v"},
        {"s", "k", "v\nw"},
        {"s", "k", "v\r"},
        {"s", "k", "v\n[evil]\nx=1"},
    };
    for (const Case& c : cases) {
        // Every refused write returns 0.
        EXPECT_EQ(m_ini.WriteString(c.section, c.key, c.value), 0) << c.section << "|" << c.key << "|" << c.value;
    }
    // A newline written as a single character is refused too.
    EXPECT_EQ(m_ini.WriteChar("s", "k", '\n'), 0);
    const std::vector<std::string> lines{"a", "b\nc"};
    // An array is refused when any element holds a line break; -1 asks for all elements.
    EXPECT_EQ(m_ini.WriteArray("s", "k", &lines, -1, ","), 0);
    // The file is byte for byte what it was, so the refused writes left no partial change.
    EXPECT_EQ(Content(), "[s]\nk=v\n");
}

// ---------------------------------------------------------------------------
// Numbers

TEST_F(IniFile, WritesNumbersInEveryBase) {
    // Each case names a writer lambda and the text "k" holds afterwards; captureless lambdas
    // convert to the plain function pointer in the struct.
    struct Case {
        const char* what;
        int (*write)(const CIni&);
        const char* text;
    } cases[] = {
        {"uint 255 base 16", [](const CIni& i) { return i.WriteUInt("s", "k", 255, 16); }, "FF"},
        {"uint 255 base 2", [](const CIni& i) { return i.WriteUInt("s", "k", 255, 2); }, "11111111"},
        {"uint 255 base 8", [](const CIni& i) { return i.WriteUInt("s", "k", 255, 8); }, "377"},
        {"uint 255 base 10", [](const CIni& i) { return i.WriteUInt("s", "k", 255, 10); }, "255"},
        {"uint 255 base 7", [](const CIni& i) { return i.WriteUInt("s", "k", 255, 7); }, "255"},
        {"uint 0 base 2", [](const CIni& i) { return i.WriteUInt("s", "k", 0, 2); }, "0"},
        {"uint max base 2", [](const CIni& i) { return i.WriteUInt("s", "k", 0xFFFFFFFFu, 2); },
         "11111111111111111111111111111111"},
        {"uint max base 10", [](const CIni& i) { return i.WriteUInt("s", "k", 0xFFFFFFFFu, 10); }, "4294967295"},
        {"dword 0xABC base 16", [](const CIni& i) { return i.WriteDWORD("s", "k", 0xABC, 16); }, "ABC"},
        {"int -1 base 16", [](const CIni& i) { return i.WriteInt("s", "k", -1, 16); }, "FFFFFFFF"},
        {"int -1 base 10", [](const CIni& i) { return i.WriteInt("s", "k", -1, 10); }, "-1"},
        {"int -1 base 8", [](const CIni& i) { return i.WriteInt("s", "k", -1, 8); }, "37777777777"},
        {"int -2 base 2", [](const CIni& i) { return i.WriteInt("s", "k", -2, 2); },
         "11111111111111111111111111111110"},
        {"int min base 10", [](const CIni& i) { return i.WriteInt("s", "k", INT_MIN, 10); }, "-2147483648"},
        {"int 5 base 0", [](const CIni& i) { return i.WriteInt("s", "k", 5, 0); }, "5"},
        {"double 2 decimals", [](const CIni& i) { return i.WriteDouble("s", "k", 1.5, 2); }, "1.50"},
        {"double default", [](const CIni& i) { return i.WriteDouble("s", "k", 1.5, 0); }, "1.500000"},
        {"double negative", [](const CIni& i) { return i.WriteDouble("s", "k", -0.125, 3); }, "-0.125"},
        {"double rounds", [](const CIni& i) { return i.WriteDouble("s", "k", 2.0 / 3.0, 1); }, "0.7"},
        {"bool 5", [](const CIni& i) { return i.WriteBool("s", "k", 5); }, "1"},
        {"bool -1", [](const CIni& i) { return i.WriteBool("s", "k", -1); }, "1"},
        {"bool 0", [](const CIni& i) { return i.WriteBool("s", "k", 0); }, "0"},
        {"char", [](const CIni& i) { return i.WriteChar("s", "k", 'Q'); }, "Q"},
    };
    // Bases 7 and 0 fall back to decimal, hex digits are uppercase, and a negative int in base 2,
    // 8 or 16 is written as its 32-bit two's complement pattern, e.g. -1 as FFFFFFFF and -2 as 31
    // ones then a 0; base 10 keeps the sign. WriteDouble with precision 0 uses six decimals, 2/3
    // to one decimal rounds to 0.7, and WriteBool writes 1 for any nonzero value.
    for (const Case& c : cases) {
        // Every case writes the same key, so each read sees only that case's value.
        EXPECT_EQ(c.write(m_ini), 1) << c.what;
        EXPECT_EQ(m_ini.GetString("s", "k"), c.text) << c.what;
    }
}

TEST_F(IniFile, ReadsNumbersAsAnUnsignedConversion) {
    // text is the stored value, base the one passed to the getters, and expected the unsigned
    // result all three getters must agree on.
    struct Case {
        const char* text;
        int base;
        uint32_t expected;
    } cases[] = {
        {"-5", 10, static_cast<uint32_t>(-5)},  // an int -5
        {"42", 10, 42},
        {"  +42", 10, 42},
        {"12abc", 10, 12},
        {"abc", 10, 0},
        {"ff", 16, 255},
        {"0x1F", 16, 31},
        {"0X1f", 16, 31},
        {"0x1F", 10, 0},
        {"0x", 16, 0},
        {"101", 2, 5},
        {"102", 2, 2},
        {"17", 8, 15},
        {"19", 8, 1},
        {"19", 3, 19},  // any other base is 10
        {"4294967295", 10, 0xFFFFFFFFu},
        {"99999999999", 10, 0xFFFFFFFFu},  // too large: saturates
        {"-99999999999", 10, 0xFFFFFFFFu},
        {"-4294967295", 10, 1},
        {"FFFFFFFF", 16, 0xFFFFFFFFu},
        {"1FFFFFFFF", 16, 0xFFFFFFFFu},
    };
    // Leading blanks and a '+' are accepted, parsing stops at the first digit invalid for the
    // base, and no digits at all give 0 rather than the default. So "0x1F" reads 31 in base 16 but
    // 0 in base 10, "102" in base 2 stops at '2' giving 2, and "19" in base 8 gives 1. Values too
    // large give 0xFFFFFFFF, even with a minus sign, while "-4294967295" negates 4294967295 modulo
    // 2 to the 32 and gives 1.
    for (const Case& c : cases) {
        PutValue(c.text);
        EXPECT_EQ(m_ini.GetUInt("s", "k", 77, c.base), c.expected) << c.text << " base " << c.base;
        EXPECT_EQ(m_ini.GetDWORD("s", "k", 77, c.base), c.expected) << c.text;
        // GetInt returns the same 32 bits as a signed int, so "-5" comes back as -5 and 0xFFFFFFFF
        // as -1.
        EXPECT_EQ(m_ini.GetInt("s", "k", 77, c.base), static_cast<int>(c.expected)) << c.text;
    }
    // An empty value, unlike "abc", is treated as absent and returns the default.
    PutValue("");
    EXPECT_EQ(m_ini.GetInt("s", "k", -3), -3);
    EXPECT_EQ(m_ini.GetUInt("s", "absent", 9), 9u);
    // A null section gives the default too.
    EXPECT_EQ(m_ini.GetInt(nullptr, "k", 8), 8);
    // At most 63 bytes of the value are read.
    PutValue(std::string(62, '0') + "12");
    // 62 zeros then "12" make 64 bytes; only the first 63 are parsed, so the text seen is 62 zeros
    // and "1", giving 1.
    EXPECT_EQ(m_ini.GetInt("s", "k", 5), 1);
}

TEST_F(IniFile, IncreasesNumbersWrappingLikeTheirWidth) {
    EXPECT_EQ(m_ini.IncreaseInt("s", "i", 5), 1);  // absent counts as 0
    // -7 added to the stored 5 gives -2, written in decimal.
    EXPECT_EQ(m_ini.IncreaseInt("s", "i", -7), 1);
    EXPECT_EQ(m_ini.GetString("s", "i"), "-2");
    EXPECT_EQ(m_ini.WriteInt("s", "max", INT_MAX), 1);
    // INT_MAX plus 1 wraps to INT_MIN instead of failing.
    EXPECT_EQ(m_ini.IncreaseInt("s", "max", 1), 1);
    EXPECT_EQ(m_ini.GetInt("s", "max", 0), INT_MIN);
    EXPECT_EQ(m_ini.WriteUInt("s", "u", 0xFE, 16), 1);
    // The sum keeps the base of the call: 0xFE plus 2 is 0x100, stored as "100".
    EXPECT_EQ(m_ini.IncreaseUInt("s", "u", 2, 16), 1);
    EXPECT_EQ(m_ini.GetString("s", "u"), "100");
    // An absent key counts as 0, so this stores 0xFFFFFFFF.
    EXPECT_EQ(m_ini.IncreaseUInt("s", "wrap", 0xFFFFFFFFu), 1);
    // 0xFFFFFFFF plus 2 wraps modulo 2 to the 32 to 1.
    EXPECT_EQ(m_ini.IncreaseUInt("s", "wrap", 2), 1);
    EXPECT_EQ(m_ini.GetUInt("s", "wrap", 0), 1u);
    EXPECT_EQ(m_ini.IncreaseDouble("s", "d", 0.25, 2), 1);
    // 0.25 plus 1.0 is stored with two decimals as "1.25".
    EXPECT_EQ(m_ini.IncreaseDouble("s", "d", 1.0, 2), 1);
    EXPECT_EQ(m_ini.GetString("s", "d"), "1.25");
}

TEST_F(IniFile, DoublesAreReadAndWrittenWithAPoint) {
    struct Case {
        const char* text;
        double expected;
    } cases[] = {{"2.5e3", 2500.0}, {"-0.125", -0.125}, {" 7", 7.0}, {"abc", 0.0}, {"1,5", 1.0}};
    // "2.5e3" is read with its exponent, a leading blank is skipped, "abc" gives 0.0 rather than
    // the default, and "1,5" stops at the comma, giving 1.0.
    for (const Case& c : cases) {
        PutValue(c.text);
        EXPECT_EQ(m_ini.GetDouble("s", "k", 99.0), c.expected) << c.text;
    }
    PutValue("");
    // An empty value returns the default, 99.0.
    EXPECT_EQ(m_ini.GetDouble("s", "k", 99.0), 99.0);

    // A precision beyond what a double holds is capped.
    EXPECT_EQ(m_ini.WriteDouble("s", "k", 1.0, 100000), 1);
    // The value 1.0 is written as "1." followed by 1074 zeros, 1076 bytes in all, rather than with
    // 100000 decimals.
    EXPECT_EQ(m_ini.GetString("s", "k").size(), 2u + 1074u);
}

TEST_F(IniFile, DoublesIgnoreADecimalCommaLocale) {
    // The pointer setlocale returns can be overwritten by the next call, so the current locale
    // name is copied into a std::string before switching.
    const std::string saved = setlocale(LC_ALL, nullptr);
    bool switched = false;
    // The first of these locales that is installed is used; each writes decimals with a comma in C
    // number formatting.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        if (setlocale(LC_ALL, name)) {
            switched = true;
            break;
        }
    }
    // If none is installed the test is skipped before the locale was changed.
    if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
    EXPECT_EQ(m_ini.WriteDouble("s", "k", 1.5, 2), 1);
    // Even under a comma locale the file gets "1.50" with a point, and the next line reads it back
    // as 1.5.
    EXPECT_EQ(m_ini.GetString("s", "k"), "1.50");
    EXPECT_EQ(m_ini.GetDouble("s", "k", 0.0), 1.5);
    // Restores the saved locale so later tests format numbers as before; the EXPECT failures above
    // do not return early, so this runs whenever the locale was switched.
    setlocale(LC_ALL, saved.c_str());
}

// ---------------------------------------------------------------------------
// Booleans and characters

TEST_F(IniFile, ReadsBooleansByWordOrDecimalValue) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {{"Yes", 1}, {"TRUE", 1}, {"true", 1},  {"yEs", 1}, {"2", 1},   {"-1", 1},   {"1abc", 1},
                 {"no", 0},  {"0", 0},    {"false", 0}, {"abc", 0}, {"0x1", 0}, {"yes!", 0}, {"00", 0}};
    // "yes" and "true" in any case read as 1; otherwise the leading decimal number decides,
    // nonzero being 1, so "2", "-1" and "1abc" are true while "0x1" stops at 'x' with 0 and "00"
    // is 0. "yes!" is neither a whole word nor a number and reads as 0, as does any other word.
    for (const Case& c : cases) {
        PutValue(c.text);
        EXPECT_EQ(m_ini.GetBool("s", "k", 7), c.expected) << c.text;
        // The static StringToBool gives the same answers, so GetBool's parsing can be checked
        // without a file.
        EXPECT_EQ(CIni::StringToBool(c.text, 7), c.expected) << c.text;
    }
    PutValue("");
    // An empty value returns the default 7, not 0.
    EXPECT_EQ(m_ini.GetBool("s", "k", 7), 7);
    EXPECT_EQ(m_ini.GetBool("s", "absent", 7), 7);
    EXPECT_EQ(CIni::StringToBool(nullptr, 4), 4);
    // An empty string also returns the default.
    EXPECT_EQ(CIni::StringToBool("", 5), 5);

    EXPECT_EQ(m_ini.InvertBool("s", "absent"), 1);  // absent is false
    // Absent reads as false, so InvertBool writes "1"; the second call flips it to "0".
    EXPECT_EQ(m_ini.GetString("s", "absent"), "1");
    EXPECT_EQ(m_ini.InvertBool("s", "absent"), 1);
    EXPECT_EQ(m_ini.GetString("s", "absent"), "0");
}

TEST_F(IniFile, ReadsTheFirstByteAsACharacter) {
    PutValue("xyz");
    // Only the first byte of "xyz" is returned.
    EXPECT_EQ(m_ini.GetChar("s", "k", '?'), 'x');
    PutValue("");
    // An empty value gives the default.
    EXPECT_EQ(m_ini.GetChar("s", "k", '?'), '?');
    EXPECT_EQ(m_ini.GetChar("s", "absent", '!'), '!');
    EXPECT_EQ(m_ini.WriteChar("s", "k", '\0'), 1);  // an empty value
    // The '\0' write stored an empty value, so the read falls back to '?'.
    EXPECT_EQ(m_ini.GetChar("s", "k", '?'), '?');
}

// ---------------------------------------------------------------------------
// Byte blocks, points, rectangles

TEST_F(IniFile, ReadsDataBlocksFromHexadecimalText) {
    struct Case {
        // size is the buffer size passed, offset the number of leading bytes to skip, bytes the
        // expected copy and available the count returned for a null buffer.
        const char* text;
        unsigned long size;
        unsigned long offset;
        std::vector<unsigned char> bytes;  // what comes back; its size is the result
        unsigned long available;           // result without a buffer
    } cases[] = {
        {"0a1B2", 10, 0, {0x0A, 0x1B}, 2},  // the odd last digit is ignored
        {"0a1B2", 10, 1, {0x1B}, 1},
        {"0a1B2", 10, 2, {}, 0},
        {"0a1B2", 1, 0, {0x0A}, 2},
        {"0g", 10, 0, {}, 0},
        {"00FFzz", 10, 0, {}, 0},  // one bad digit spoils the block
        {"", 10, 0, {}, 0},
        {"7", 10, 0, {}, 0},
        {"00ff80", 10, 0, {0x00, 0xFF, 0x80}, 3},
        {"00ff80", 0, 0, {}, 3},
        {"00ff80", 10, 99, {}, 0},
    };
    // Two hex digits make a byte, in either case, and an odd last digit is dropped, so "0a1B2"
    // holds 0x0A and 0x1B. Offset 1 skips one byte, and offset 2 or 99 leaves none. Any non-hex
    // digit, even after valid pairs as in "00FFzz", makes the whole block read as empty, as do ""
    // and the single digit "7". Size 1 copies one byte while the null-buffer query still reports
    // 2.
    for (const Case& c : cases) {
        PutValue(c.text);
        unsigned char buffer[12];
        // The 0xEE fill shows any write beyond the bytes reported.
        memset(buffer, 0xEE, sizeof buffer);
        const unsigned long got = m_ini.GetDataBlock("s", "k", buffer, c.size, c.offset);
        EXPECT_EQ(std::vector<unsigned char>(buffer, buffer + got), c.bytes) << c.text << " @" << c.offset;
        // The byte after the reported count must be untouched.
        EXPECT_EQ(buffer[got], 0xEE) << c.text;
        // A null buffer with size 0 returns how many bytes lie after the offset.
        EXPECT_EQ(m_ini.GetDataBlock("s", "k", nullptr, 0, c.offset), c.available) << c.text << " @" << c.offset;
    }
}

TEST_F(IniFile, WritesDataBlocksPointsAndRectangles) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    // Bytes are written as uppercase hex, two digits each: 0x00, 0xAB, 0x7F give "00AB7F".
    EXPECT_EQ(m_ini.WriteDataBlock("s", "k", bytes, sizeof bytes), 1);
    EXPECT_EQ(m_ini.GetString("s", "k"), "00AB7F");
    // AppendDataBlock adds the hex of one byte, 0xAB, to the end of the existing value.
    EXPECT_EQ(m_ini.AppendDataBlock("s", "k", bytes + 1, 1), 1);
    EXPECT_EQ(m_ini.GetString("s", "k"), "00AB7FAB");
    // Null data fails even with a nonzero size, for writing and appending alike.
    EXPECT_EQ(m_ini.WriteDataBlock("s", "k", nullptr, 3), 0);
    EXPECT_EQ(m_ini.AppendDataBlock("s", "k", nullptr, 3), 0);
    // Zero bytes write an empty value, so the default "d" is not returned.
    EXPECT_EQ(m_ini.WriteDataBlock("s", "empty", bytes, 0), 1);
    EXPECT_EQ(m_ini.GetString("s", "empty", "d"), "");

    EXPECT_EQ(m_ini.WritePoint("s", "p", IniPoint{1, -2}), 1);
    // The point's two 32-bit fields are stored as their bytes in little-endian order: 1 as
    // 01000000 and -2 as FEFFFFFF.
    EXPECT_EQ(m_ini.GetString("s", "p"), "01000000FEFFFFFF");
    const IniPoint p = m_ini.GetPoint("s", "p", IniPoint{9, 9});
    EXPECT_EQ(p.x, 1);
    EXPECT_EQ(p.y, -2);
    EXPECT_EQ(m_ini.WriteRect("s", "r", IniRect{INT32_MIN, 2, 0x01020304, -1}), 1);
    // A rectangle is stored the same way: INT32_MIN gives 00000080, 0x01020304 gives 04030201 and
    // -1 gives FFFFFFFF.
    EXPECT_EQ(m_ini.GetString("s", "r"), "000000800200000004030201FFFFFFFF");
    const IniRect r = m_ini.GetRect("s", "r", IniRect{});
    EXPECT_EQ(r.left, INT32_MIN);
    EXPECT_EQ(r.top, 2);
    EXPECT_EQ(r.right, 0x01020304);
    EXPECT_EQ(r.bottom, -1);

    // Fewer bytes than the structure holds give the default; more are ignored.
    struct Case {
        const char* text;
        // True when the text should read back as the point {1, 2}.
        bool whole;
    } cases[] = {{"01000000020000", false},  // 14 digits: 7 bytes
                 {"010000000200000099", true},
                 {"0100000002000000", true},
                 {"01000000020000zz", false},
                 {"", false}};
    // An IniPoint needs 8 bytes: 14 digits give 7 and fall back to the default, 18 give 9 of which
    // the first 8 are used, and a bad digit spoils the block. None of these texts reaches the 16
    // bytes an IniRect needs, so the rectangle stays at its default.
    for (const Case& c : cases) {
        PutValue(c.text);
        const IniPoint got = m_ini.GetPoint("s", "k", IniPoint{-7, -8});
        EXPECT_EQ(got.x, c.whole ? 1 : -7) << c.text;
        EXPECT_EQ(got.y, c.whole ? 2 : -8) << c.text;
        const IniRect rect = m_ini.GetRect("s", "k", IniRect{5, 6, 7, 8});
        EXPECT_EQ(rect.left, 5) << c.text;  // never 16 bytes here
    }
}

// ---------------------------------------------------------------------------
// Arrays

TEST_F(IniFile, SplitsArraysAtTheDelimiter) {
    // Each case gives the value, the delimiter and trim flag passed in, the pieces GetArray puts
    // into a buffer and the pieces the vector form returns.
    struct Case {
        const char* text;
        const char* delimiter;
        int trim;
        Strings pieces;   // GetArray into a buffer
        Strings trimmed;  // GetArray into a vector: always trimmed
    } cases[] = {
        {"a, b,,c", ",", 1, {"a", "b", "c"}, {"a", "b", "c"}},
        {"a, b,,c", nullptr, 1, {"a", "b", "c"}, {"a", "b", "c"}},
        {"a, b,,c", ",", 0, {"a", " b", "c"}, {"a", "b", "c"}},
        {"a ,\t, b", ",", 0, {"a ", "\t", " b"}, {"a", "b"}},
        {"x::y::::z::", "::", 1, {"x", "y", "z"}, {"x", "y", "z"}},
        {"x:y", "::", 1, {"x:y"}, {"x:y"}},
        {"一，二，，三", "，", 1, {"一", "二", "三"}, {"一", "二", "三"}},
        {"a b", "", 1, {"a b"}, {"a b"}},  // no delimiter: one piece
        {",,,", ",", 1, {}, {}},
        {"", ",", 1, {}, {}},
    };
    // Empty pieces are dropped, a null delimiter splits at ',', and an empty delimiter leaves the
    // value as one piece. A delimiter may be several bytes, so "::" splits "x::y::::z::" into
    // three pieces but not "x:y", and a non-ASCII delimiter works the same. With trim 0 blanks
    // stay in the buffer pieces, and a blank-only piece such as "\t" is kept there but dropped by
    // the always-trimmed vector form.
    for (const Case& c : cases) {
        PutValue(c.text);
        char buffer[64];
        const unsigned long used = m_ini.GetArray("s", "k", buffer, sizeof buffer, c.delimiter, c.trim);
        EXPECT_EQ(ListOf(buffer, sizeof buffer), c.pieces) << c.text;
        // The result counts each piece plus its '\0' but not the list's closing '\0': for "a,
        // b,,c" trimmed it is 2 + 2 + 2 = 6.
        unsigned long expectedUsed = 0;
        for (const std::string& p : c.pieces) expectedUsed += p.size() + 1;
        EXPECT_EQ(used, expectedUsed) << c.text;
        // Asked without a buffer, the count includes the closing '\0', so it is used + 1, but
        // stays 0 when there are no pieces.
        EXPECT_EQ(m_ini.GetArray("s", "k", static_cast<char*>(nullptr), 0, c.delimiter, c.trim), used ? used + 1 : 0)
            << c.text;

        Strings array{"stale"};
        // The vector form replaces "stale" rather than appending to it.
        m_ini.GetArray("s", "k", &array, c.delimiter, c.trim);
        EXPECT_EQ(array, c.trimmed) << c.text;
    }
}

TEST_F(IniFile, ArrayListsStayInsideSmallBuffers) {
    // The three pieces need 6 + 5 + 6 bytes plus 1 to close the list, hence 18.
    PutValue("alpha,beta,gamma");
    const unsigned long needed = m_ini.GetArray("s", "k", static_cast<char*>(nullptr), 0);
    ASSERT_EQ(needed, 18u);
    // For every size up to the full need, the result stays below the size, no byte past the size
    // is written, and ListOf checks the list is closed inside it; only at 18 must all three pieces
    // fit.
    for (unsigned long size = 1; size <= needed; ++size) {
        std::vector<char> buffer(size + 1, '#');
        const unsigned long used = m_ini.GetArray("s", "k", buffer.data(), size);
        EXPECT_LT(used, size);
        EXPECT_EQ(buffer[size], '#') << size;
        const Strings list = ListOf(buffer.data(), size);
        if (size == needed) {
            EXPECT_EQ(list, (Strings{"alpha", "beta", "gamma"}));
        }
    }
}

TEST_F(IniFile, WritesArraysJoinedByTheDelimiter) {
    const Strings array{"a", "b", "c"};
    struct Case {
        int count;
        const char* delimiter;
        const char* text;
    } cases[] = {{-1, nullptr, "a,b,c"}, {3, ",", "a,b,c"}, {9, ",", "a,b,c"},     {2, ",", "a,b"},
                 {0, ",", ""},           {-1, "", "a,b,c"}, {-1, "; ", "a; b; c"}, {1, "|", "a"}};
    // A count of -1 writes all elements and a count past the end is cut to the three there are; 0
    // writes an empty value. A null or empty delimiter joins with ',', and "; " is used as it is,
    // its blank kept.
    for (const Case& c : cases) {
        EXPECT_EQ(m_ini.WriteArray("s", "k", &array, c.count, c.delimiter), 1);
        // The default "d" would show a missing key; each case overwrites the same key.
        EXPECT_EQ(m_ini.GetString("s", "k", "d"), c.text) << c.count << " " << (c.delimiter ? c.delimiter : "null");
    }
    // A null array fails.
    EXPECT_EQ(m_ini.WriteArray("s", "k", nullptr), 0);
}

// ---------------------------------------------------------------------------
// Section and key lists

TEST_F(IniFile, ListsSectionsLinesAndKeys) {
    // [one] mixes a padded key, a comment, a plain line, a line "=nokey" and a blank line; [two]
    // has no lines because "[]" starts an empty-named section holding x=y; [three] is empty.
    Put("[one]\nA = 1\n; note\nplain line\n=nokey\nB=2\n\n[two]\n[]\nx=y\n[three]\n");
    Strings names;
    m_ini.GetSectionNames(&names);
    EXPECT_EQ(names, (Strings{"one", "two", "three"}));  // the empty name cannot be in a list
    Strings lines;
    m_ini.GetKeyLines("ONE", &lines);
    // Key lines are the section's lines other than comments and blank lines, as written, including
    // lines without '=' or without a key.
    EXPECT_EQ(lines, (Strings{"A = 1", "plain line", "=nokey", "B=2"}));
    Strings keys{"stale"};
    m_ini.GetKeyNames("one", &keys);
    // Key names come only from lines with a name before '=', trimmed: "A" from "A = 1" and "B"
    // from "B=2"; "stale" is replaced.
    EXPECT_EQ(keys, (Strings{"A", "B"}));
    m_ini.GetKeyNames("two", &keys);
    // [two] ends at "[]", so it has no keys.
    EXPECT_TRUE(keys.empty());
    m_ini.GetKeyLines("absent", &lines);
    EXPECT_TRUE(lines.empty());
    m_ini.GetKeyLines(nullptr, &lines);
    EXPECT_TRUE(lines.empty());
    // The empty-named section can still be read by its name.
    EXPECT_EQ(m_ini.GetString("", "x"), "y");
    EXPECT_EQ(m_ini.IsSectionExist(""), 1);
    EXPECT_EQ(m_ini.IsSectionExist("THREE"), 1);
    EXPECT_EQ(m_ini.IsSectionExist("four"), 0);
    EXPECT_EQ(m_ini.IsSectionExist(nullptr), 0);
    EXPECT_EQ(m_ini.IsKeyExist("one", nullptr), 0);
    EXPECT_EQ(m_ini.IsKeyExist(nullptr, "A"), 0);
    // A null section and buffer give 0 from the buffer forms.
    EXPECT_EQ(m_ini.GetKeyLines(nullptr, nullptr, 0), 0u);
    EXPECT_EQ(m_ini.GetKeyNames(nullptr, nullptr, 0), 0u);
}

// Every size of buffer: the list is cut, never overrun, and always closed.
TEST_F(IniFile, ListBuffersOfEverySize) {
    // Three sections, two lines in [alpha] and none in [b].
    Put("[alpha]\nkey1=v\nk2 = w\n[b]\n[gamma]\n");
    // Each entry pairs a getter with the list it should give and the count it returns for a null
    // buffer: sections need 6 + 2 + 6 = 14 bytes and report 16, lines need 7 + 7 = 14 and report
    // 16, keys need 5 + 3 = 8 and report 9, while the empty line list reports 2 and the empty key
    // list 0.
    struct List {
        const char* what;
        unsigned long (*get)(const CIni&, char*, unsigned long);
        Strings whole;
        unsigned long needed;  // answer without a buffer
    } lists[] = {
        {"sections",
         [](const CIni& i, char* b, unsigned long n) { return i.GetSectionNames(b, n); },
         {"alpha", "b", "gamma"},
         14 + 2},
        {"lines",
         [](const CIni& i, char* b, unsigned long n) { return i.GetKeyLines("alpha", b, n); },
         {"key1=v", "k2 = w"},
         14 + 2},
        {"keys",
         [](const CIni& i, char* b, unsigned long n) { return i.GetKeyNames("alpha", b, n); },
         {"key1", "k2"},
         8 + 1},
        {"no lines", [](const CIni& i, char* b, unsigned long n) { return i.GetKeyLines("b", b, n); }, {}, 2},
        {"no keys", [](const CIni& i, char* b, unsigned long n) { return i.GetKeyNames("b", b, n); }, {}, 0},
    };
    for (const List& l : lists) {
        // The null-buffer query must return exactly these counts.
        EXPECT_EQ(l.get(m_ini, nullptr, 0), l.needed) << l.what;
        unsigned long full = 0;
        // full is the bytes of the strings and their terminators, without the list's closing '\0'.
        for (const std::string& s : l.whole) full += s.size() + 1;
        // Sizes run two past the queried count so the largest ones check buffers with room to
        // spare.
        for (unsigned long size = 1; size <= l.needed + 2; ++size) {
            std::vector<char> buffer(size + 1, '#');
            const unsigned long got = l.get(m_ini, buffer.data(), size);
            EXPECT_EQ(buffer[size], '#') << l.what << " size " << size;
            // The result always leaves room for the closing '\0', so it stays below the size.
            EXPECT_LT(got, size) << l.what;
            const Strings list = ListOf(buffer.data(), size);
            // From the queried size on, the whole list fits and the result equals full.
            if (size >= l.needed) {
                EXPECT_EQ(list, l.whole) << l.what << " size " << size;
                EXPECT_EQ(got, full) << l.what << " size " << size;
            }
        }
        char untouched = '#';
        // Size 0 writes nothing into a non-null buffer.
        EXPECT_EQ(l.get(m_ini, &untouched, 0), 0u) << l.what;
        EXPECT_EQ(untouched, '#') << l.what;
    }
}

// ---------------------------------------------------------------------------
// Copying and moving

TEST_F(IniFile, CopiesAndMovesSectionsAndKeys) {
    // [src] holds k and "j = 2" followed by a blank line, then [dst] holds old=x; every case
    // begins from this text.
    const std::string start = "[src]\nk=1\nj = 2\n\n[dst]\nold=x\n";
    // Each case names an operation, its expected result and the file afterwards; a null after
    // means the file must still equal the start. For the copy and move calls, a last argument of 1
    // refuses an existing destination and 0 replaces it.
    struct Case {
        const char* what;
        int (*op)(const CIni&);
        int result;
        const char* after;  // the file afterwards
    } cases[] = {
        {"section onto itself", [](const CIni& i) { return i.CopySection("src", "SRC", 0); }, 0, nullptr},
        {"missing source", [](const CIni& i) { return i.CopySection("none", "new", 0); }, 0, nullptr},
        {"null source", [](const CIni& i) { return i.CopySection(nullptr, "new", 0); }, 0, nullptr},
        {"null destination", [](const CIni& i) { return i.CopySection("src", nullptr, 0); }, 0, nullptr},
        {"existing destination kept", [](const CIni& i) { return i.CopySection("src", "Dst", 1); }, 0, nullptr},
        {"bad destination name", [](const CIni& i) { return i.CopySection("src", "a]b", 0); }, 0, nullptr},
        {"replace destination", [](const CIni& i) { return i.CopySection("src", "Dst", 0); }, 1,
         "[src]\nk=1\nj = 2\n\n[dst]\nk=1\nj = 2\n"},
        {"new destination", [](const CIni& i) { return i.CopySection("src", "new", 1); }, 1,
         "[src]\nk=1\nj = 2\n\n[dst]\nold=x\n\n[new]\nk=1\nj = 2\n"},
        {"move section", [](const CIni& i) { return i.MoveSection("src", "new", 1); }, 1,
         "[dst]\nold=x\n\n[new]\nk=1\nj = 2\n"},
        {"move onto existing", [](const CIni& i) { return i.MoveSection("src", "dst", 1); }, 0, nullptr},
        {"key onto itself", [](const CIni& i) { return i.CopyKey("src", "k", "SRC", "K", 0); }, 0, nullptr},
        {"missing key", [](const CIni& i) { return i.CopyKey("src", "none", "dst", "k", 0); }, 0, nullptr},
        {"null key", [](const CIni& i) { return i.CopyKey("src", nullptr, "dst", "k", 0); }, 0, nullptr},
        {"existing key kept", [](const CIni& i) { return i.CopyKey("src", "k", "dst", "OLD", 1); }, 0, nullptr},
        {"replace key", [](const CIni& i) { return i.CopyKey("src", "j", "dst", "OLD", 0); }, 1,
         "[src]\nk=1\nj = 2\n\n[dst]\nold=2\n"},
        {"same key other section", [](const CIni& i) { return i.CopyKey("src", "k", "dst", "k", 1); }, 1,
         "[src]\nk=1\nj = 2\n\n[dst]\nold=x\nk=1\n"},
        {"key to other name", [](const CIni& i) { return i.CopyKey("src", "k", "src", "k2", 1); }, 1,
         "[src]\nk=1\nj = 2\nk2=1\n\n[dst]\nold=x\n"},
        {"move key", [](const CIni& i) { return i.MoveKey("src", "k", "third", "k", 1); }, 1,
         "[src]\nj = 2\n\n[dst]\nold=x\n\n[third]\nk=1\n"},
        {"move missing key", [](const CIni& i) { return i.MoveKey("src", "zz", "dst", "zz", 1); }, 0, nullptr},
    };
    // Section copies refuse the same section under another case, a missing or null name and a
    // destination name that could not be written. A replaced or new section gets src's lines as
    // written, "j = 2" included, and a new one goes at the end after a blank line; a move removes
    // src with its trailing blank line. A replaced key keeps the destination's spelling "old" with
    // the trimmed value, a new key goes after the section's last key before the blank line, and
    // moving to an absent section creates it at the end.
    for (const Case& c : cases) {
        // Resets the file so each case starts from the same text.
        Put(start);
        EXPECT_EQ(c.op(m_ini), c.result) << c.what;
        EXPECT_EQ(Content(), c.after ? c.after : start) << c.what;
    }
}

// A key exists whatever its value, also the text once used as the "not there" default.
TEST_F(IniFile, KeyHoldingTheSentinelTextExists) {
    const char* sentinel = "{63788286-AE30-4D6B-95DF-3B451C1C79F9}";
    Put(std::string("[s]\nk=") + sentinel + "\nempty=\n");
    // The key counts as present whatever its value, and so does the empty value on the next line,
    // found regardless of case.
    EXPECT_EQ(m_ini.IsKeyExist("s", "k"), 1);
    EXPECT_EQ(m_ini.IsKeyExist("S", "EMPTY"), 1);
    EXPECT_EQ(m_ini.IsKeyExist("s", "absent"), 0);
    // CopyKey and MoveKey see these keys as present too: the value reaches [t] unchanged, and the
    // empty key is moved out of [s].
    EXPECT_EQ(m_ini.CopyKey("s", "k", "t", "k", 1), 1);
    EXPECT_EQ(m_ini.GetString("t", "k"), sentinel);
    EXPECT_EQ(m_ini.MoveKey("s", "empty", "t", "empty", 1), 1);
    EXPECT_EQ(m_ini.IsKeyExist("t", "empty"), 1);
    EXPECT_EQ(m_ini.IsKeyExist("s", "empty"), 0);
}

// ---------------------------------------------------------------------------
// Rewriting the file

TEST_F(IniFile, RewritesKeepingEverythingElse) {
    // The file has leading bytes before a ';' comment, CRLF endings, a ';' after a value and a '#'
    // line.
    Put("\xEF\xBB\xBF; top comment\r\n[a]\r\nx = 1 ; not a comment\r\n# note\r\n\r\n[b]\r\ny=2\r\n");
    // A ';' after a value is part of the value; only whole lines starting with ';' or '#' are
    // comments.
    EXPECT_EQ(m_ini.GetString("a", "x"), "1 ; not a comment");
    EXPECT_EQ(m_ini.WriteString("a", "new", "n"), 1);  // after the section's last key
    EXPECT_EQ(m_ini.WriteString("A", "X", "9"), 1);    // keeps the file's spelling of the key
    EXPECT_EQ(m_ini.WriteString("c", "z", "3"), 1);
    // The new key goes right after x, before the comment and the blank line; x's line is rewritten
    // as "x=9"; [c] is appended after a blank line; the leading bytes and the CRLF endings are
    // kept throughout.
    EXPECT_EQ(Content(),
              "\xEF\xBB\xBF; top comment\r\n[a]\r\nx=9\r\nnew=n\r\n# note\r\n\r\n[b]\r\ny=2\r\n\r\n[c]\r\nz=3\r\n");
    EXPECT_EQ(m_ini.DeleteKey("a", "new"), 1);
    EXPECT_EQ(m_ini.DeleteSection("b"), 1);
    // [b] went with its line and the blank line after it, so one blank line still separates the
    // comment from [c].
    EXPECT_EQ(Content(), "\xEF\xBB\xBF; top comment\r\n[a]\r\nx=9\r\n# note\r\n\r\n[c]\r\nz=3\r\n");
    // Deleting what is not there succeeds without touching the file.
    EXPECT_EQ(m_ini.DeleteKey("a", "absent"), 1);
    EXPECT_EQ(m_ini.DeleteSection("absent"), 1);
    // For a missing file the deletes succeed and do not create it.
    CIni missing((m_dir + "/absent.ini").c_str());
    EXPECT_EQ(missing.DeleteKey("a", "x"), 1);
    EXPECT_EQ(missing.DeleteSection("a"), 1);
    EXPECT_FALSE(std::filesystem::exists(m_dir + "/absent.ini"));
}

TEST_F(IniFile, CreatesTheFileButNotItsFolder) {
    // With no file yet, the write creates it with '\n' line endings.
    EXPECT_EQ(m_ini.WriteString("s", "k", "v"), 1);
    EXPECT_EQ(Content(), "[s]\nk=v\n");
    CIni deeper((m_dir + "/no/such/folder.ini").c_str());
    // Parent folders are not created, so the write fails.
    EXPECT_EQ(deeper.WriteString("s", "k", "v"), 0);
    // No temporary files are left behind.
    int files = 0;
    // Only test.ini is a regular file in the folder, so neither the successful write nor the
    // failed one left extra files.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(IniFile, KeepsPermissionsAndWritesThroughLinks) {
    Put("[s]\nk=1\n");
    // Unusual permissions, to check that a rewrite keeps them.
    ASSERT_EQ(chmod(m_path.c_str(), 0640), 0);
    const std::string link = m_dir + "/link.ini";
    ASSERT_EQ(symlink(m_path.c_str(), link.c_str()), 0);
    // This object reaches the file only through the link.
    CIni viaLink(link.c_str());
    EXPECT_EQ(viaLink.WriteString("s", "k", "2"), 1);
    // The change is visible through the real path.
    EXPECT_EQ(m_ini.GetString("s", "k"), "2");
    struct stat st;
    // lstat looks at the link itself, which must still be a link and not a new regular file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    // The target keeps 0640; the mask also covers the setuid, setgid and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniFile, NeverWritesAFileItCannotRead) {
    const std::string folderAsFile = m_dir + "/sub";
    ASSERT_EQ(mkdir(folderAsFile.c_str(), 0700), 0);
    // The path names a folder, not a file.
    CIni ini(folderAsFile.c_str());
    EXPECT_EQ(ini.WriteString("s", "k", "v"), 0);
    EXPECT_EQ(ini.DeleteSection("s"), 0);
    // The failed operations must leave the folder as it was.
    EXPECT_TRUE(std::filesystem::is_directory(folderAsFile));
    // Root can read a 0200 file, so the unreadable case cannot be set up.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    Put("[s]\nk=secret\n");
    // Owner write only: the file can be written but not read.
    ASSERT_EQ(chmod(m_path.c_str(), 0200), 0);
    // Writing would mean rewriting a file that cannot be read, losing k=secret, so the write
    // fails.
    EXPECT_EQ(m_ini.WriteString("s", "other", "v"), 0);
    // Readable again so Content can check the bytes.
    ASSERT_EQ(chmod(m_path.c_str(), 0600), 0);
    EXPECT_EQ(Content(), "[s]\nk=secret\n");
}

TEST_F(IniFile, ConcurrentWritersLoseNothing) {
    // Four threads each write 25 distinct keys into [s], all through the one shared m_ini, and
    // each also bumps a shared counter.
    constexpr int kThreads = 4;
    constexpr int kKeys = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int k = 0; k < kKeys; ++k) {
                // Names such as "t0k0" differ across threads, so every write adds a key of its
                // own.
                const std::string key = "t" + std::to_string(t) + "k" + std::to_string(k);
                m_ini.WriteInt("s", key.c_str(), k);
                m_ini.IncreaseInt("total", "sum", 1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    Strings keys;
    m_ini.GetKeyNames("s", &keys);
    // All 100 keys must survive, so no rewrite by one thread drops a key another has just written.
    EXPECT_EQ(keys.size(), static_cast<size_t>(kThreads * kKeys));
    // Each increase is a read and a write of its own; only their count is not guaranteed.
    EXPECT_GE(m_ini.GetInt("total", "sum", 0), 1);
}

// ---------------------------------------------------------------------------
// Path, copies

TEST(IniPath, CopiesOwnTheirPath) {
    CIni a("/tmp/one.ini");
    // b is copy-constructed and c copy-assigned from a; changing a's path later must not change
    // theirs.
    CIni b(a);
    CIni c;
    c = a;
    a.SetPathName("/tmp/two.ini");
    EXPECT_EQ(a.GetPathName(), "/tmp/two.ini");
    EXPECT_EQ(b.GetPathName(), "/tmp/one.ini");
    EXPECT_EQ(c.GetPathName(), "/tmp/one.ini");
    // A null path clears the path to empty, as does constructing from null or with no argument.
    c.SetPathName(nullptr);
    EXPECT_EQ(c.GetPathName(), "");
    EXPECT_EQ(CIni(nullptr).GetPathName(), "");
    EXPECT_EQ(CIni().GetPathName(), "");

    char buffer[8];
    memset(buffer, '#', sizeof buffer);
    // Size 5 takes "/tmp" and its '\0'; unlike GetString, a cut path returns the 4 characters
    // copied, not the size.
    EXPECT_EQ(b.GetPathName(buffer, 5), 4u);
    EXPECT_STREQ(buffer, "/tmp");
    EXPECT_EQ(buffer[5], '#');
    // A null buffer returns the full length, 12 for "/tmp/one.ini".
    EXPECT_EQ(b.GetPathName(nullptr, 0), 12u);
    // Size 0 copies nothing and returns 0.
    EXPECT_EQ(b.GetPathName(buffer, 0), 0u);
    char full[32];
    EXPECT_EQ(b.GetPathName(full, sizeof full), 12u);
    EXPECT_STREQ(full, "/tmp/one.ini");
}

// ---------------------------------------------------------------------------
// Static helpers

TEST(IniHelpers, SplitsIntoBoundedLists) {
    // Each case gives the source, the buffer size, the delimiter, the trim flag and the list
    // expected in the buffer.
    struct Case {
        const char* source;
        unsigned long size;
        const char* delimiter;
        int trim;
        Strings list;
    } cases[] = {
        {"a, b,,c", 32, ",", 1, {"a", "b", "c"}},
        {"a, b,,c", 32, nullptr, 0, {"a", " b", "c"}},
        {"abc,def", 7, ",", 1, {"abc", "d"}},  // cut to the space left
        {"abc,def", 6, ",", 1, {"abc"}},
        {"abc,def", 4, ",", 1, {"ab"}},
        {"abc,def", 3, ",", 1, {"a"}},
        {"abc,def", 2, ",", 1, {}},
        {"abc,def", 1, ",", 1, {}},
        {"  spaced  ", 32, "", 1, {"spaced"}},
        {"", 32, ",", 1, {}},
    };
    // The list is cut to the space left, always keeping a byte for the closing '\0'. For "abc,def"
    // in 7 bytes, "abc\0" takes 4 and leaves 3: one for the close and two for "d\0". With 6, the 2
    // left cannot hold a piece and the close, so only "abc" remains; with 4 "ab" fits, with 3 "a",
    // and with 2 or 1 nothing.
    for (const Case& c : cases) {
        char buffer[40];
        memset(buffer, '#', sizeof buffer);
        const unsigned long used = IniProbe::StringSplit(c.source, buffer, c.size, c.delimiter, c.trim);
        EXPECT_EQ(ListOf(buffer, c.size), c.list) << c.source << " in " << c.size;
        unsigned long expected = 0;
        for (const std::string& s : c.list) expected += s.size() + 1;
        // The result counts pieces and their terminators, not the closing '\0': 4 + 2 = 6 for size
        // 7.
        EXPECT_EQ(used, expected) << c.source << " in " << c.size;
        // Nothing past the given size is written.
        EXPECT_EQ(buffer[c.size], '#') << c.source << " in " << c.size;
    }
    char buffer[4] = "xyz";
    EXPECT_EQ(IniProbe::StringSplit(nullptr, buffer, sizeof buffer, ",", 1), 0u);
    EXPECT_EQ(IniProbe::StringSplit("a", nullptr, 4, ",", 1), 0u);
    EXPECT_EQ(IniProbe::StringSplit("a", buffer, 0, ",", 1), 0u);
    // A null source, a null buffer or size 0 returns 0 and leaves the buffer as it was.
    EXPECT_STREQ(buffer, "xyz");
}

TEST(IniHelpers, TrimsBlanksAtBothEnds) {
    struct Case {
        const char* in;
        const char* out;
        int removed;
    } cases[] = {{" \t a b \r\n", "a b", 1}, {"ab", "ab", 0}, {"", "", 0}, {"  ", "", 1}, {"x\n", "x", 1}};
    // Spaces, tabs, carriage returns and line feeds are removed at both ends, and the result is 1
    // only when something was removed; "  " becomes "" with result 1.
    for (const Case& c : cases) {
        char text[32];
        strcpy(text, c.in);
        EXPECT_EQ(IniProbe::TrimString(text), c.removed) << c.in;
        EXPECT_STREQ(text, c.out);
    }
    // A null string returns 0.
    EXPECT_EQ(IniProbe::TrimString(nullptr), 0);
}

// A walk callback: records each piece in the vector that param points to and returns 0 at "stop",
// which ends the walk, and 1 otherwise.
int CountUntilStop(const char* piece, void* param) {
    auto* seen = static_cast<Strings*>(param);
    seen->emplace_back(piece);
    return std::string(piece) != "stop";
}

TEST(IniHelpers, WalksDoubleNullLists) {
    Strings seen;
    // The literals hold embedded '\0' bytes; the walk ends at the first empty string, so "c" after
    // "\0\0" is never seen, and a finished walk returns 1.
    EXPECT_EQ(CIni::ParseDNTString("a\0bb\0\0c\0", CountUntilStop, &seen), 1);
    EXPECT_EQ(seen, (Strings{"a", "bb"}));  // stops at the first empty string
    seen.clear();
    // A callback returning 0 stops the walk, and the result is then 0.
    EXPECT_EQ(CIni::ParseDNTString("a\0stop\0c\0", CountUntilStop, &seen), 0);
    EXPECT_EQ(seen, (Strings{"a", "stop"}));
    // An empty list walks nothing and returns 1; a null list or a null callback returns 0.
    EXPECT_EQ(CIni::ParseDNTString("", CountUntilStop, &seen), 1);
    EXPECT_EQ(CIni::ParseDNTString(nullptr, CountUntilStop, &seen), 0);
    EXPECT_EQ(CIni::ParseDNTString("a\0", nullptr, &seen), 0);

    char wanted[] = "BB";
    // SubStrCompare matches "BB" against "bb" regardless of case and stops the walk on a match, so
    // 0 means found and 1 means not found.
    EXPECT_EQ(CIni::ParseDNTString("a\0bb\0c\0", IniProbe::SubStrCompare, wanted), 0);  // found
    EXPECT_EQ(CIni::ParseDNTString("a\0c\0", IniProbe::SubStrCompare, wanted), 1);
    Strings added;
    // SubStrAdd appends each piece to a vector of strings.
    EXPECT_EQ(CIni::ParseDNTString("x\0y\0", IniProbe::SubStrAdd, &added), 1);
    EXPECT_EQ(added, (Strings{"x", "y"}));
}

TEST(IniHelpers, CollectsKeysOfLines) {
    // The lines as a DNT list: "a=1", " bb =2", "=3" with no key, "noequals", " =4" with a blank
    // key, and "key=".
    const char list[] = "a=1\0 bb =2\0=3\0noequals\0 =4\0key=\0";
    // With a null buffer KeyPairProc only counts.
    IniProbe::KeyPairState count{nullptr, 0, 0};
    EXPECT_EQ(CIni::ParseDNTString(list, IniProbe::KeyPairProc, &count), 1);
    // Only lines with a name before '=' count, trimmed, each with its '\0': 2 for "a", 3 for "bb"
    // and 4 for "key", 9 in all.
    EXPECT_EQ(count.total, 2u + 3u + 4u);  // a, bb, key
    for (unsigned long size = 1; size <= 12; ++size) {
        std::vector<char> buffer(size + 1, '#');
        IniProbe::KeyPairState state{buffer.data(), size, 0};
        CIni::ParseDNTString(list, IniProbe::KeyPairProc, &state);
        // KeyPairProc does not close the list, so the test writes the closing '\0' at total, which
        // must lie inside the buffer.
        buffer[state.total] = '\0';
        EXPECT_LT(state.total, size);
        EXPECT_EQ(buffer[size], '#');
        const Strings keys = ListOf(buffer.data(), size);
        // 9 bytes of keys plus the closing '\0' need a size of 10.
        if (size >= 10) {
            EXPECT_EQ(keys, (Strings{"a", "bb", "key"}));
        }
    }
}

TEST(IniHelpers, NumberTexts) {
    char text[80];
    // asUnsigned is UIntToString's text and asInt is IntToString's for the same 32 bits.
    struct Case {
        uint32_t value;
        int base;
        const char* asUnsigned;
        const char* asInt;
    } cases[] = {
        {255, 16, "FF", "FF"},
        {255, 2, "11111111", "11111111"},
        {0, 2, "0", "0"},
        {0xFFFFFFFFu, 10, "4294967295", "-1"},
        {0xFFFFFFFFu, 8, "37777777777", "37777777777"},
        {0x80000000u, 2, "10000000000000000000000000000000", "10000000000000000000000000000000"},
        {12, 5, "12", "12"},
    };
    // Only base 10 differs between the two: 0xFFFFFFFF is "4294967295" unsigned and "-1" signed,
    // while other bases write the bits; base 5 falls back to decimal.
    for (const Case& c : cases) {
        IniProbe::UIntToString(c.value, text, c.base);
        EXPECT_STREQ(text, c.asUnsigned);
        IniProbe::IntToString(static_cast<int>(c.value), text, c.base);
        EXPECT_STREQ(text, c.asInt);
    }
    memset(text, '#', sizeof text);
    // 13 is 1101 in binary; size 3 leaves room for two digits and the '\0', so the leading digits
    // "11" are kept.
    IniProbe::ToBinaryString(13, text, 3);  // room for two digits
    EXPECT_STREQ(text, "11");
    // text[3] keeps its '#', so nothing was written past the size.
    EXPECT_EQ(text[3], '#');
    text[0] = '#';
    // Size 0 writes nothing.
    IniProbe::ToBinaryString(13, text, 0);
    EXPECT_EQ(text[0], '#');
    // Bases 2, 8, 10 and 16 pass through; any other, including 0, negatives and 36, becomes 10.
    for (int base : {2, 8, 16, 10}) EXPECT_EQ(IniProbe::ValidateBase(base), base);
    for (int base : {0, 1, 3, -16, 36}) EXPECT_EQ(IniProbe::ValidateBase(base), 10);

    const char source[] = "hello world";
    // StrDupEx copies the bytes from the first pointer up to the second into a new[] array, here
    // "world".
    char* part = IniProbe::StrDupEx(source + 6, source + 11);
    EXPECT_STREQ(part, "world");
    delete[] part;
    // An end before the start gives an allocated empty string.
    part = IniProbe::StrDupEx(source + 6, source + 2);
    EXPECT_STREQ(part, "");
    delete[] part;
}

}  // namespace
