#include "Profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace utilkit::profile {
namespace {

std::mutex g_lock;  // one file operation at a time within the process

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---------------------------------------------------------------------------
// A loaded file.

enum class LineKind { Blank, Comment, Section, Key, Other };

struct Parsed {
    LineKind kind;
    std::string_view name;   // section name or key
    std::string_view value;  // value of a key
    std::string_view text;   // the trimmed line
};

// The text of a line up to a NUL byte, if it holds one.
std::string_view LineText(const std::string& raw) {
    const size_t nul = raw.find('\0');
    return std::string_view(raw).substr(0, nul);
}

Parsed Classify(const std::string& raw) {
    const std::string_view t = Trim(LineText(raw));
    if (t.empty()) return {LineKind::Blank, {}, {}, t};
    if (t[0] == ';' || t[0] == '#') return {LineKind::Comment, {}, {}, t};
    if (t[0] == '[') {
        const size_t close = t.find(']');
        const std::string_view name = t.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        return {LineKind::Section, Trim(name), {}, t};
    }
    const size_t eq = t.find('=');
    if (eq == std::string_view::npos) return {LineKind::Other, {}, {}, t};
    return {LineKind::Key, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)), t};
}

enum class LoadResult { Missing, Loaded, Unreadable };

struct Document {
    std::vector<std::string> lines;  // without their line endings
    bool bom = false;
    const char* newline = "\n";

    // Index of the first header of `section`, or npos.
    size_t FindSection(std::string_view section) const {
        for (size_t i = 0; i < lines.size(); ++i) {
            const Parsed p = Classify(lines[i]);
            if (p.kind == LineKind::Section && EqualNoCase(p.name, section)) return i;
        }
        return std::string::npos;
    }

    // One past the last line of the section whose header is at `header`.
    size_t SectionEnd(size_t header) const {
        size_t i = header + 1;
        while (i < lines.size() && Classify(lines[i]).kind != LineKind::Section) ++i;
        return i;
    }

    // Index of the first line of `key` inside [begin, end), or npos.
    size_t FindKey(size_t begin, size_t end, std::string_view key) const {
        for (size_t i = begin; i < end; ++i) {
            const Parsed p = Classify(lines[i]);
            if (p.kind == LineKind::Key && !p.name.empty() && EqualNoCase(p.name, key)) return i;
        }
        return std::string::npos;
    }

    // Where a new line of the section [header, end) goes: after its last key
    // or other line, else right after the header.
    size_t InsertPoint(size_t header, size_t end) const {
        size_t at = header + 1;
        for (size_t i = header + 1; i < end; ++i) {
            const LineKind k = Classify(lines[i]).kind;
            if (k == LineKind::Key || k == LineKind::Other) at = i + 1;
        }
        return at;
    }

    // Appends a new section header at the end, after a blank line when the
    // file does not already end in one.
    size_t AppendSection(std::string_view section) {
        if (!lines.empty() && Classify(lines.back()).kind != LineKind::Blank) lines.emplace_back();
        lines.push_back("[" + std::string(section) + "]");
        return lines.size() - 1;
    }
};

LoadResult Load(const std::string& path, Document& doc) {
    doc = Document{};
    if (path.empty()) return LoadResult::Missing;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return errno == ENOENT || errno == ENOTDIR ? LoadResult::Missing : LoadResult::Unreadable;
    std::string content;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return LoadResult::Unreadable;

    size_t pos = 0;
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        doc.bom = true;
        pos = 3;
    }
    bool styleKnown = false;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        const bool lastLine = nl == std::string::npos;
        if (lastLine) nl = content.size();
        size_t end = nl;
        if (end > pos && content[end - 1] == '\r') --end;
        if (!lastLine && !styleKnown) {
            doc.newline = end != nl ? "\r\n" : "\n";
            styleKnown = true;
        }
        doc.lines.emplace_back(content, pos, end - pos);
        pos = nl + 1;
    }
    return LoadResult::Loaded;
}

mode_t CurrentUmask() {
    // /proc tells the umask without changing it (umask(2) cannot read it
    // without setting it, which would race with other threads).
    mode_t mask = 022;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f)) {
            unsigned value;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        std::fclose(f);
    }
    return mask;
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool Save(const std::string& path, const Document& doc) {
    std::string content;
    if (doc.bom) content = "\xEF\xBB\xBF";
    for (const std::string& line : doc.lines) {
        content += line;
        content += doc.newline;
    }

    // Write through a symbolic link to the file it names.
    std::string target = path;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        target = real;
        std::free(real);
    }
    struct stat st;
    const bool exists = ::stat(target.c_str(), &st) == 0;

    std::string temp = target + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd >= 0) {
        const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
        bool ok = ::fchmod(fd, mode) == 0;
        if (exists && ok) {
            // Keeps the owner where we may (root editing someone's file);
            // failing to is not an error.
            (void)!::fchown(fd, st.st_uid, st.st_gid);
        }
        ok = ok && WriteAll(fd, content) && ::fdatasync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
        if (ok && ::rename(temp.c_str(), target.c_str()) == 0) return true;
        ::unlink(temp.c_str());
        // A full disk or the like: the old file stays as it was.
        if (!ok) return false;
        // Otherwise the file cannot be replaced (a file mounted on its own,
        // for one): rewrite it in place.
    }

    // The folder takes no new file, or the file cannot be replaced: rewrite
    // it in place if it exists, or create it.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return false;
    bool ok = WriteAll(out, content);
    ok = (::close(out) == 0) && ok;
    return ok;
}

}  // namespace

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool ValidSectionName(std::string_view section) { return section.find_first_of("]\r\n") == std::string_view::npos; }

bool ValidKey(std::string_view key) {
    const std::string_view t = Trim(key);
    if (t.empty() || t[0] == '[' || t[0] == ';' || t[0] == '#') return false;
    return key.find_first_of("=\r\n") == std::string_view::npos;
}

bool ValidValue(std::string_view value) { return value.find_first_of("\r\n") == std::string_view::npos; }

bool ValidSectionLine(std::string_view line) {
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    const std::string_view t = Trim(line);
    return t.empty() || t[0] != '[';
}

std::optional<std::string> ReadValue(const std::string& path, std::string_view section, std::string_view key) {
    std::lock_guard<std::mutex> lock(g_lock);
    Document doc;
    if (Load(path, doc) != LoadResult::Loaded) return std::nullopt;
    const size_t header = doc.FindSection(Trim(section));
    if (header == std::string::npos) return std::nullopt;
    const size_t at = doc.FindKey(header + 1, doc.SectionEnd(header), Trim(key));
    if (at == std::string::npos) return std::nullopt;
    return std::string(Classify(doc.lines[at]).value);
}

std::vector<std::string> SectionNames(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<std::string> names;
    Document doc;
    if (Load(path, doc) != LoadResult::Loaded) return names;
    for (const std::string& line : doc.lines) {
        const Parsed p = Classify(line);
        if (p.kind != LineKind::Section || p.name.empty()) continue;
        bool seen = false;
        for (const std::string& n : names) seen = seen || EqualNoCase(n, p.name);
        if (!seen) names.emplace_back(p.name);
    }
    return names;
}

std::optional<std::vector<std::string>> SectionLines(const std::string& path, std::string_view section) {
    std::lock_guard<std::mutex> lock(g_lock);
    Document doc;
    if (Load(path, doc) != LoadResult::Loaded) return std::nullopt;
    const size_t header = doc.FindSection(Trim(section));
    if (header == std::string::npos) return std::nullopt;
    std::vector<std::string> out;
    const size_t end = doc.SectionEnd(header);
    for (size_t i = header + 1; i < end; ++i) {
        const Parsed p = Classify(doc.lines[i]);
        if (p.kind == LineKind::Key || p.kind == LineKind::Other) out.emplace_back(p.text);
    }
    return out;
}

bool WriteValue(const std::string& path, std::string_view section, std::string_view key, std::string_view value) {
    if (path.empty() || !ValidSectionName(section) || !ValidKey(key) || !ValidValue(value)) return false;
    section = Trim(section);
    key = Trim(key);
    value = Trim(value);

    std::lock_guard<std::mutex> lock(g_lock);
    Document doc;
    if (Load(path, doc) == LoadResult::Unreadable) return false;
    size_t header = doc.FindSection(section);
    if (header == std::string::npos) header = doc.AppendSection(section);
    const size_t end = doc.SectionEnd(header);
    const size_t at = doc.FindKey(header + 1, end, key);
    if (at != std::string::npos) {
        const Parsed p = Classify(doc.lines[at]);
        if (p.value == value) return true;  // nothing changes
        // Keeps the key as the file spells it.
        doc.lines[at] = std::string(p.name) + "=" + std::string(value);
    } else {
        doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(doc.InsertPoint(header, end)),
                         std::string(key) + "=" + std::string(value));
    }
    return Save(path, doc);
}

bool WriteSection(const std::string& path, std::string_view section, const std::vector<std::string>& lines) {
    if (path.empty() || !ValidSectionName(section)) return false;
    for (const std::string& line : lines) {
        if (line.find('\0') != std::string::npos || !ValidSectionLine(line)) return false;
    }
    section = Trim(section);

    std::lock_guard<std::mutex> lock(g_lock);
    Document doc;
    if (Load(path, doc) == LoadResult::Unreadable) return false;
    size_t header = doc.FindSection(section);
    if (header == std::string::npos) header = doc.AppendSection(section);
    // The old content goes, except the blank lines that part it from the next section.
    const size_t end = doc.SectionEnd(header);
    size_t keepFrom = end;
    while (keepFrom > header + 1 && Classify(doc.lines[keepFrom - 1]).kind == LineKind::Blank) --keepFrom;
    doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(header + 1),
                    doc.lines.begin() + static_cast<std::ptrdiff_t>(keepFrom));
    std::vector<std::string> fresh;
    for (const std::string& line : lines) {
        const std::string_view t = Trim(line);
        if (!t.empty()) fresh.emplace_back(t);
    }
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(header + 1), fresh.begin(), fresh.end());
    // Later sections of the same name go: the section is replaced whole.
    for (size_t i = doc.SectionEnd(header); i < doc.lines.size();) {
        const Parsed p = Classify(doc.lines[i]);
        if (p.kind == LineKind::Section && EqualNoCase(p.name, section)) {
            doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(i),
                            doc.lines.begin() + static_cast<std::ptrdiff_t>(doc.SectionEnd(i)));
        } else {
            ++i;
        }
    }
    return Save(path, doc);
}

bool DeleteKey(const std::string& path, std::string_view section, std::string_view key) {
    if (path.empty()) return false;
    section = Trim(section);
    key = Trim(key);

    std::lock_guard<std::mutex> lock(g_lock);
    Document doc;
    const LoadResult loaded = Load(path, doc);
    if (loaded == LoadResult::Missing) return true;
    if (loaded == LoadResult::Unreadable) return false;
    const size_t header = doc.FindSection(section);
    if (header == std::string::npos) return true;
    size_t end = doc.SectionEnd(header);
    bool changed = false;
    for (size_t at; (at = doc.FindKey(header + 1, end, key)) != std::string::npos; --end) {
        doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(at));
        changed = true;
    }
    return !changed || Save(path, doc);
}

bool DeleteSection(const std::string& path, std::string_view section) {
    if (path.empty()) return false;
    section = Trim(section);

    std::lock_guard<std::mutex> lock(g_lock);
    Document doc;
    const LoadResult loaded = Load(path, doc);
    if (loaded == LoadResult::Missing) return true;
    if (loaded == LoadResult::Unreadable) return false;
    bool changed = false;
    for (size_t header; (header = doc.FindSection(section)) != std::string::npos;) {
        // The section with its lines and the blank lines after them.
        doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(header),
                        doc.lines.begin() + static_cast<std::ptrdiff_t>(doc.SectionEnd(header)));
        changed = true;
    }
    return !changed || Save(path, doc);
}

}  // namespace utilkit::profile
