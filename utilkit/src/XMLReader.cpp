#include "utilkit/XMLReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace {

// Keeps what a document holds besides elements and text (declaration,
// document type, comments, processing instructions), so that Save writes it
// back.
constexpr unsigned kParseOptions = pugi::parse_full;

// pugixml reads a run of elements and stray character data at the top level
// without complaint; a document has one root element and nothing but markup
// around it. (Text outside the root never reaches the document: the
// parser drops it, so it cannot be seen here.)
bool OneRoot(const pugi::xml_document& doc) {
    int elements = 0;
    for (const pugi::xml_node& child : doc.children()) {
        if (child.type() == pugi::node_element) ++elements;
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) return false;
    }
    return elements == 1;
}

struct StringWriter : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

bool ValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t code;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// An XML name: a letter, '_', ':' or a non-ASCII character first, then also
// digits, '-' and '.'.
bool ValidName(const char* name) {
    if (!name || !*name || !ValidUtf8(name)) return false;
    for (const char* p = name; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
        const bool later = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!(p == name ? start : later)) return false;
    }
    return true;
}

// A compiled path that selects nodes. Throws for a bad expression or one of
// another type (pugixml's own exception or ours); callers catch.
pugi::xpath_query Query(const char* path) {
    pugi::xpath_query query(path);
    // Without exceptions pugixml reports through the result instead.
    if (!query || query.return_type() != pugi::xpath_type_node_set) throw std::invalid_argument("xpath");
    return query;
}

// The text of a node as XPath's string value: all text below an element or
// the document, in document order (walked without recursion, for documents
// nested deeply), the value of anything else.
std::string TextOf(const pugi::xpath_node& selected) {
    if (selected.attribute()) return selected.attribute().value();
    const pugi::xml_node node = selected.node();
    if (node.type() != pugi::node_element && node.type() != pugi::node_document) return node.value();
    std::string text;
    pugi::xml_node at = node.first_child();
    while (at) {
        if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) text += at.value();
        if (at.first_child()) {
            at = at.first_child();
            continue;
        }
        while (at && at != node && !at.next_sibling()) at = at.parent();
        if (!at || at == node) break;
        at = at.next_sibling();
    }
    return text;
}

std::string_view Trim(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\r\n";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The text of a number for from_chars: blanks around it and one leading '+'
// taken off; "" when a sign would be left in front of a sign.
std::string_view Number(std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text[0] == '+' || text[0] == '-')) return {};
    }
    return text;
}

// The whole content of a regular file. Only regular files: pugixml's own
// file reading sizes the file with ftell, which for a folder answers a size
// it then tries to allocate, and a pipe or device could block or never end.
bool ReadRegularFile(const char* path, std::string& content) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok) content.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    while (ok) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        content.append(chunk, static_cast<size_t>(n));
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// Replaces the file whole: writes a new file beside it (the old one's mode,
// or 0666 less the umask) and renames it over the old one. A link is
// followed, so that the file it names is replaced and the link stays.
bool ReplaceFile(const std::string& path, const std::string& content) {
    std::string target = path;
    if (char* real = realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat old;
    const bool exists = stat(target.c_str(), &old) == 0;
    static std::atomic<unsigned> counter{0};
    const std::string temp = target + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = !exists || fchmod(fd, old.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    const int saved = errno;
    if (close(fd) != 0 && ok) ok = false;
    if (ok && rename(temp.c_str(), target.c_str()) == 0) return true;
    const int failure = ok ? errno : saved;
    unlink(temp.c_str());
    errno = failure;
    return false;
}

bool SetValue(pugi::xml_node node, const char* text) {
    switch (node.type()) {
        case pugi::node_element: {
            while (node.first_child()) node.remove_child(node.first_child());
            return !*text || node.append_child(pugi::node_pcdata).set_value(text);
        }
        case pugi::node_comment:
            // "--" would end the comment early when the document is read again.
            if (std::strstr(text, "--") || (*text && text[std::strlen(text) - 1] == '-')) return false;
            return node.set_value(text);
        case pugi::node_pi:
            if (std::strstr(text, "?>")) return false;
            return node.set_value(text);
        case pugi::node_pcdata:
        case pugi::node_cdata: return node.set_value(text);
        default: return false;
    }
}

}  // namespace

CXMLReader::CXMLReader() = default;

CXMLReader::CXMLReader(const char* path) { Load(path); }

CXMLReader::~CXMLReader() = default;
CXMLReader::CXMLReader(CXMLReader&&) noexcept = default;
CXMLReader& CXMLReader::operator=(CXMLReader&&) noexcept = default;

int CXMLReader::CreateDefault() {
    try {
        m_doc = std::make_unique<pugi::xml_document>();
        m_path.clear();
        return 1;
    } catch (...) {
        m_doc.reset();
        return 0;
    }
}

int CXMLReader::Load(const char* path) {
    m_doc.reset();
    m_path.clear();
    if (!path || !*path) return 0;
    try {
        auto doc = std::make_unique<pugi::xml_document>();
        std::string content;
        if (!ReadRegularFile(path, content)) return 0;
        if (!doc->load_buffer(content.data(), content.size(), kParseOptions, pugi::encoding_auto) || !OneRoot(*doc)) {
            return 0;
        }
        m_path = path;
        m_doc = std::move(doc);
        return 1;
    } catch (...) {
        m_doc.reset();
        m_path.clear();
        return 0;
    }
}

int CXMLReader::Save() {
    if (m_path.empty()) return 0;
    return SaveAs(std::string(m_path).c_str());
}

int CXMLReader::SaveAs(const char* path) {
    if (!m_doc || !path || !*path) {
        errno = EINVAL;
        return 0;
    }
    try {
        StringWriter writer;
        m_doc->save(writer, "\t", pugi::format_default, pugi::encoding_utf8);
        if (!ReplaceFile(path, writer.out)) return 0;
        m_path = path;
        return 1;
    } catch (...) {
        errno = ENOMEM;
        return 0;
    }
}

int CXMLReader::IsEmpty() const { return m_doc ? 0 : 1; }

pugi::xml_document* CXMLReader::GetXMlDoc() { return m_doc.get(); }

std::string CXMLReader::GetNodeValue(const char* path) const {
    std::string text;
    GetNodeValue(path, text);
    return text;
}

int CXMLReader::GetNodeValue(const char* path, std::string& text) const {
    text.clear();
    if (!m_doc || !path) return 0;
    try {
        const pugi::xpath_node node = m_doc->select_node(Query(path));
        if (node) text = TextOf(node);
        return 1;
    } catch (...) {
        text.clear();
        return 0;
    }
}

int CXMLReader::GetNodeValue(const char* path, char* buffer, size_t size) const {
    if (!buffer || size == 0) return 0;
    buffer[0] = '\0';
    std::string text;
    if (!GetNodeValue(path, text)) return 0;
    size_t cut = text.size() < size ? text.size() : size - 1;
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    std::memcpy(buffer, text.data(), cut);
    buffer[cut] = '\0';
    return 1;
}

int CXMLReader::SetNodeValue(const char* path, const char* text) {
    if (!m_doc || !path) return 0;
    if (!text) text = "";
    if (!ValidUtf8(text)) return 0;
    try {
        const pugi::xpath_node node = m_doc->select_node(Query(path));
        if (node.attribute()) return node.attribute().set_value(text) ? 1 : 0;
        return node && SetValue(node.node(), text) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int CXMLReader::GetNodeLength(const char* path) const {
    if (!m_doc || !path) return 0;
    try {
        const size_t n = m_doc->select_nodes(Query(path)).size();
        return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
    } catch (...) {
        return 0;
    }
}

int CXMLReader::AddNode(const char* path, const char* name, const char* text) {
    if (!m_doc || !path || !ValidName(name)) return 0;
    if (!text) text = "";
    if (!ValidUtf8(text)) return 0;
    try {
        const pugi::xpath_node selected = m_doc->select_node(Query(path));
        if (!selected || selected.attribute()) return 0;
        pugi::xml_node parent = selected.node();
        if (parent.type() == pugi::node_document) {
            if (m_doc->document_element()) return 0;  // one root element only
        } else if (parent.type() != pugi::node_element) {
            return 0;
        }
        pugi::xml_node child = parent.append_child(name);
        if (!child) return 0;
        if (*text && !child.append_child(pugi::node_pcdata).set_value(text)) {
            parent.remove_child(child);
            return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

int CXMLReader::AddNodeChild(const char* path, const char* name, const char* text) { return AddNode(path, name, text); }

int CXMLReader::GetNumNode(const pugi::xml_node& attributes, int& value, const char* name) {
    if (!attributes || !name) return 0;
    const pugi::xml_attribute attribute = attributes.attribute(name);
    if (!attribute) return 0;
    const std::string_view text = Number(attribute.value());
    if (text.empty()) return 0;
    int parsed;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    value = parsed;
    return 1;
}

int CXMLReader::GetNumNode(const pugi::xml_node& attributes, float& value, const char* name) {
    if (!attributes || !name) return 0;
    const pugi::xml_attribute attribute = attributes.attribute(name);
    if (!attribute) return 0;
    const std::string_view text = Number(attribute.value());
    if (text.empty()) return 0;
    float parsed;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed)) return 0;
    value = parsed;
    return 1;
}

int CXMLReader::GetTextNode(const pugi::xml_node& attributes, std::string& value, const char* name) {
    if (!attributes || !name) return 0;
    const pugi::xml_attribute attribute = attributes.attribute(name);
    if (!attribute) return 0;
    try {
        value = attribute.value();
        return 1;
    } catch (...) {
        return 0;
    }
}
