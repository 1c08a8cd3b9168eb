// Loads a document of arbitrary bytes with CXMLReader and reads and changes
// it through XPath: no call throws or crashes, the string and buffer forms of
// GetNodeValue agree, and a document that was changed and saved loads again.
//
// Input: an XPath expression, a NUL, then the document; without a NUL the
// whole input is the document and only fixed expressions are asked.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "utilkit/XMLReader.h"

#define FUZZ_CHECK(cond)                                                                             \
    do {                                                                                             \
        if (!(cond)) {                                                                               \
            std::fprintf(stderr, "fuzz_xml: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                        \
        }                                                                                            \
    } while (0)

namespace {

const std::string& Folder() {
    static const std::string dir = [] {
        // Under TMPDIR when set: scripts/test gives each target a scratch folder
        // of its own and removes it afterwards, whatever way the fuzzer exits.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz_xml-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        static std::string made = pattern;
        std::atexit([] {
            unlink((made + "/in.xml").c_str());
            unlink((made + "/out.xml").c_str());
            rmdir(made.c_str());
        });
        return made;
    }();
    return dir;
}

void PutFile(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}

constexpr const char* kPaths[] = {"/*", "//*", "//@*", "/*/*[1]", "//text()", "//comment()", "/", "count(//*)"};

// Asks every expression in every form.
void Answers(const CXMLReader& reader, const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        std::string text = "\x01";
        const int ok = reader.GetNodeValue(path.c_str(), text);
        FUZZ_CHECK(ok == 1 || text.empty());
        FUZZ_CHECK(reader.GetNodeValue(path.c_str()) == text);
        const int count = reader.GetNodeLength(path.c_str());
        FUZZ_CHECK(count >= 0);
        FUZZ_CHECK(count > 0 || text.empty());
        for (size_t size : {size_t{1}, size_t{4}, text.size() + 1}) {
            std::unique_ptr<char[]> buffer(new char[size]);
            FUZZ_CHECK(reader.GetNodeValue(path.c_str(), buffer.get(), size) == ok);
            const size_t length = strnlen(buffer.get(), size);
            FUZZ_CHECK(length < size);
            FUZZ_CHECK(text.compare(0, length, buffer.get(), length) == 0);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> paths(std::begin(kPaths), std::end(kPaths));
    const uint8_t* document = data;
    size_t length = size;
    if (const void* nul = std::memchr(data, 0, size)) {
        const size_t at = static_cast<const uint8_t*>(nul) - data;
        paths.emplace_back(reinterpret_cast<const char*>(data), at);
        document = data + at + 1;
        length = size - at - 1;
    }
    const std::string in = Folder() + "/in.xml";
    const std::string out = Folder() + "/out.xml";
    PutFile(in, document, length);

    CXMLReader reader;
    if (!reader.Load(in.c_str())) {
        FUZZ_CHECK(reader.IsEmpty() == 1);
        FUZZ_CHECK(reader.GetNodeLength("//*") == 0);
        return 0;
    }
    FUZZ_CHECK(reader.IsEmpty() == 0);
    Answers(reader, paths);

    const pugi::xml_node root = reader.GetXMlDoc()->document_element();
    for (pugi::xml_attribute a = root.first_attribute(); a; a = a.next_attribute()) {
        int i = 0;
        float f = 0;
        std::string text;
        (void)CXMLReader::GetNumNode(root, i, a.name());
        (void)CXMLReader::GetNumNode(root, f, a.name());
        FUZZ_CHECK(CXMLReader::GetTextNode(root, text, a.name()) == 1);
    }

    // Changes, then a document that was saved loads again with as many
    // elements and attributes.
    const std::string& path = paths.back();
    (void)reader.SetNodeValue(path.c_str(), "值 & <v>");
    (void)reader.AddNode(path.c_str(), "added", "新");
    Answers(reader, paths);
    FUZZ_CHECK(reader.SaveAs(out.c_str()) == 1);
    CXMLReader again;
    FUZZ_CHECK(again.Load(out.c_str()) == 1);
    FUZZ_CHECK(again.GetNodeLength("//*") == reader.GetNodeLength("//*"));
    FUZZ_CHECK(again.GetNodeLength("//*/@*") == reader.GetNodeLength("//*/@*"));
    return 0;
}
