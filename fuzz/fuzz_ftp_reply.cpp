// The FTP client's reply reader on a control stream of any bytes, read once in
// arbitrary pieces and once whole: both must give the same replies, each no
// longer than the reader's limit. Every reply text also goes through the
// PASV parser and the announced-size reader, whose results must be
// consistent with the text.
//
// Input: two bytes that seed the piece sizes, then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Chunker.h"
#include "FtpReply.h"

#define FUZZ_CHECK(cond)                                                                                   \
    do {                                                                                                   \
        if (!(cond)) {                                                                                     \
            std::fprintf(stderr, "fuzz_ftp_reply: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                              \
        }                                                                                                  \
    } while (0)

namespace {

class StreamSource final : public lumoftp::ByteSource {
public:
    StreamSource(const uint8_t* data, size_t size, Chunker* chunker) : m_data(data), m_size(size), m_chunker(chunker) {}
    long Read(char* buffer, size_t size, int&) override {
        size_t n = std::min(size, m_size - m_pos);
        if (m_chunker) n = std::min(n, m_chunker->Next());
        std::memcpy(buffer, m_data + m_pos, n);
        m_pos += n;
        return static_cast<long>(n);
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
    Chunker* m_chunker;
};

std::vector<lumoftp::Reply> ReadAll(const uint8_t* data, size_t size, Chunker* chunker) {
    StreamSource source(data, size, chunker);
    lumoftp::ControlReader reader(source);
    std::vector<lumoftp::Reply> replies;
    lumoftp::Reply reply;
    while (reader.ReadReply(reply)) replies.push_back(reply);
    return replies;
}

void CheckNumbers(const std::string& text) {
    lumoftp::PassiveAddress address;
    const lumoftp::PasvResult result = lumoftp::ParsePassiveReply(text, address);
    if (result == lumoftp::PasvResult::kOk) {
        FUZZ_CHECK(address.port != 0);
        unsigned a, b, c, d;
        char tail;
        FUZZ_CHECK(std::sscanf(address.host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) == 4);
        FUZZ_CHECK(a <= 255 && b <= 255 && c <= 255 && d <= 255);
        // The address written back in the reply's form reads the same.
        char again[64];
        std::snprintf(again, sizeof again, "227 (%u,%u,%u,%u,%u,%u)", a, b, c, d, address.port / 256u,
                      address.port % 256u);
        lumoftp::PassiveAddress second;
        FUZZ_CHECK(lumoftp::ParsePassiveReply(again, second) == lumoftp::PasvResult::kOk);
        FUZZ_CHECK(second.host == address.host && second.port == address.port);
    } else if (result == lumoftp::PasvResult::kNoParentheses) {
        const size_t open = text.find('(');
        FUZZ_CHECK(open == std::string::npos || text.find(')', open) == std::string::npos);
    }
    const int64_t size = lumoftp::ParseAnnouncedSize(text);
    FUZZ_CHECK(size >= -1);
    if (size >= 0) FUZZ_CHECK(text.find(std::to_string(size)) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    Chunker chunker(static_cast<uint16_t>(data[0] | (data[1] << 8)));
    data += 2;
    size -= 2;

    const std::vector<lumoftp::Reply> pieces = ReadAll(data, size, &chunker);
    const std::vector<lumoftp::Reply> whole = ReadAll(data, size, nullptr);
    FUZZ_CHECK(pieces.size() == whole.size());
    size_t total = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const lumoftp::Reply& r = pieces[i];
        FUZZ_CHECK(r.klass == whole[i].klass && r.code == whole[i].code && r.text == whole[i].text);
        FUZZ_CHECK(r.klass >= 0 && r.klass <= 9 && r.code >= 0);
        FUZZ_CHECK(r.text.size() <= lumoftp::ControlReader::kMaxReplyBytes);
        total += r.text.size();
        CheckNumbers(r.text);
    }
    FUZZ_CHECK(total <= size);
    return 0;
}
