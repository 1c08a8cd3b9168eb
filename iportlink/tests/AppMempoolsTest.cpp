/*
 * Exercises the pooled block allocator through its static interface: size classes and their
 * capacities, last-in-first-out reuse within a class, slab placement, the bounded data operations,
 * the single-owner block wrapper, and concurrent use. Refusals are checked by installing
 * RecordMessages, which captures each message box instead of printing it and restores the previous
 * handler when it goes out of scope. Many cases read pool counters before and after an operation,
 * so they expect nothing else to allocate from the same class in between.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "iportlink/AppMempools.h"
#include "iportlink/MessageBox.h"

namespace {

using P = AppMempools;

// Records every message shown while it exists, and puts the previous handler
// back afterwards.
class RecordMessages {
public:
    // One captured message; only the presence of a caption is kept, because the refusal cases only
    // check that none was given.
    struct Shown {
        bool hasCaption;
        std::string text;
        unsigned type;
    };

    // Installs Record with this object as its user pointer and saves the handler it replaces; a
    // saved null means the fallback was active.
    RecordMessages() { SetMessageBoxHandler(&Record, this, &m_previous, &m_previousUser); }
    // Restoring a null handler reinstalls the fallback, so nested recorders work as long as they
    // are destroyed in reverse order.
    ~RecordMessages() { SetMessageBoxHandler(m_previous, m_previousUser); }

    std::vector<Shown> shown;

private:
    // Answers IDOK whatever the box type, which is the answer a plain OK box expects.
    static int Record(void* user, const char* caption, const char* text, unsigned type) {
        static_cast<RecordMessages*>(user)->shown.push_back({caption != nullptr, text ? text : "", type});
        return IDOK;
    }

    MessageBoxHandler m_previous = nullptr;
    void* m_previousUser = nullptr;
};

// Only the counted data: GetbufDatasize bytes from the data pointer.
std::string Data(char* block) {
    return std::string(reinterpret_cast<const char*>(P::GetDatabuf(block)), P::GetbufDatasize(block));
}

// Raw bytes at any offset, ignoring the data size, to see what lies past the data, such as zero
// terminators or untouched fill.
std::string Bytes(char* block, uint32_t offset, uint32_t count) {
    return std::string(reinterpret_cast<const char*>(P::GetDatabuf(block)) + offset, count);
}

// ---------------------------------------------------------------------------
// Size classes, reuse, slabs

TEST(AppMempools, RequestSizeSelectsItsClassCapacity) {
    struct Case {
        int32_t request;
        uint32_t capacity;
    };
    // A multiple of 64 gets exactly that capacity; anything else the class one
    // above the next multiple of 64. Just below the largest request the rule
    // would point past the table: the last class serves it.
    const Case cases[] = {
        {1, 128},
        {2, 128},
        {63, 128},
        {64, 64},
        {65, 192},
        {100, 192},
        {127, 192},
        {128, 128},
        {129, 256},
        {130, 256},
        {4096, 4096},
        {4097, 4224},
        {524'224, 524'224},
        {524'288, 524'288},
        {1'048'448, 1'048'448},
        {1'048'449, 1'048'576},
        {1'048'512, 1'048'512},
        {1'048'513, 1'048'576},
        {1'048'575, 1'048'576},
        {1'048'576, 1'048'576},
    };
    // Tracing the rule: 65 rounds up to 128 and takes the class above it, 192; 1,048,513 rounds up
    // to 1,048,576, whose class above would be 1,048,640, past the largest class, so 1,048,576
    // serves it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        char* block = P::Alloc(c.request);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(P::Getbufsize(block), c.capacity);
        EXPECT_EQ(P::GetbufDatasize(block), 0u);
        // A fresh block holds no data, so its free room is its whole capacity.
        EXPECT_EQ(P::Getbuffreeszie(block), c.capacity);
        // The whole data area is usable (AddressSanitizer checks the slab bounds).
        std::memset(P::GetDatabuf(block), 0xA5, c.capacity);
        P::Free(block);
    }
}

TEST(AppMempools, RequestsOutsideTheRangeGetNullAndChangeNothing) {
    // Zero, negatives down to INT32_MIN, one past the largest request, the next multiple of 64,
    // and INT32_MAX.
    const int32_t sizes[] = {0, -1, -63, -64, -65, -1'048'576, INT32_MIN, 1'048'577, 1'048'640, INT32_MAX};
    // Snapshots showing that refusals carve no slab and take no free 64-byte block.
    const size_t slabs = P::GetSlabCount();
    const uint32_t free64 = P::GetClassFreeCount(64);
    for (int32_t size : sizes) {
        SCOPED_TRACE(size);
        EXPECT_EQ(P::Alloc(size), nullptr);
        EXPECT_EQ(P::Allocbuf(size), nullptr);
    }
    EXPECT_EQ(P::GetSlabCount(), slabs);
    EXPECT_EQ(P::GetClassFreeCount(64), free64);

    // The lock is recursive, so only another thread can tell that a refusal
    // left it held: it would never get its block.
    char* fromOther = nullptr;
    std::thread other([&] { fromOther = P::Alloc(64); });
    other.join();
    ASSERT_NE(fromOther, nullptr);
    P::Free(fromOther);
}

// Sizes cover the smallest class, an exact multiple of 64, middle classes and one larger than a
// standard slab, so reuse is checked in each kind of class.
TEST(AppMempools, LastFreedIsFirstReusedWithNoData) {
    for (int32_t size : {1, 64, 200, 5000, 700'000}) {
        SCOPED_TRACE(size);
        char* a = P::Alloc(size);
        char* b = P::Alloc(size);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(a, b);
        const uint32_t capacity = P::Getbufsize(a);
        // Filling a to its capacity and giving b two bytes makes the zero data size after reuse
        // meaningful: a stale size would show.
        ASSERT_EQ(P::Memcpy(a, std::string(capacity, 'a').data(), capacity), capacity);
        ASSERT_EQ(P::Memcpy(b, "bb", 2), 2u);

        const uint32_t freeBefore = P::GetClassFreeCount(capacity);
        const size_t slabs = P::GetSlabCount();
        P::Free(a);
        P::Free(b);
        EXPECT_EQ(P::GetClassFreeCount(capacity), freeBefore + 2);

        char* first = P::Alloc(size);
        char* second = P::Alloc(size);
        // a was freed before b, so b comes back first.
        EXPECT_EQ(first, b);
        EXPECT_EQ(second, a);
        EXPECT_EQ(P::GetbufDatasize(first), 0u);
        EXPECT_EQ(P::GetbufDatasize(second), 0u);
        EXPECT_EQ(P::GetClassFreeCount(capacity), freeBefore);
        EXPECT_EQ(P::GetSlabCount(), slabs);  // reuse never touches the heap
        P::Free(first);
        P::Free(second);
    }
}

TEST(AppMempools, FreeListFreesInListOrderAndEmptiesIt) {
    std::list<char*> blocks;
    // 300 rounds up to 320 and takes the class above it, 384.
    for (int i = 0; i < 4; ++i) blocks.push_back(P::Alloc(300));
    const std::vector<char*> order(blocks.begin(), blocks.end());
    blocks.push_back(nullptr);  // ignored, like Free(nullptr)
    const uint32_t freeBefore = P::GetClassFreeCount(384);

    // FreeList empties the list it was given, so the same blocks cannot be freed again through it.
    P::FreeList(blocks);
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(P::GetClassFreeCount(384), freeBefore + 4);
    // Freed in order, so they come back in reverse.
    for (auto it = order.rbegin(); it != order.rend(); ++it) EXPECT_EQ(P::Alloc(300), *it);
    for (char* b : order) P::Free(b);
}

TEST(AppMempools, DataPointerIsTheBlockPlusTheHeader) {
    // 100 rounds up to 128 and takes the class above it, 192.
    unsigned char* data = P::Allocbuf(100);
    ASSERT_NE(data, nullptr);
    char* block = P::GetMemBlock(data);
    // The header size is the fixed distance from block to data, so GetMemBlock steps back from the
    // data pointer to the block.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) - reinterpret_cast<uintptr_t>(block), kAppMemBlockHeaderSize);
    EXPECT_EQ(P::GetDatabuf(block), data);
    // The data area starts on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u);
    EXPECT_EQ(P::Getbufsize(block), 192u);

    P::Freebuf(data);
    EXPECT_EQ(P::Alloc(100), block);  // Freebuf returned exactly that block
    P::Free(block);

    // Both frees and SetbufDatasize accept null; SetbufDatasize then reports 0.
    P::Free(nullptr);
    P::Freebuf(nullptr);
    EXPECT_EQ(P::SetbufDatasize(nullptr, 5), 0u);
}

// A block too big for a standard slab gets a slab of its own size, and no
// block is carved past the end of the slab it came from.
TEST(AppMempools, BlocksNeverReachPastTheirSlab) {
    struct Case {
        int32_t request;
        int count;
    };
    const Case cases[] = {
        {524'224, 3},    // block plus header just fits a standard slab
        {262'144, 4},    // two do not fit one slab
        {524'288, 2},    // one byte over a standard slab with its header: a slab of its own
        {1'048'576, 2},  // the largest
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Every request here is a multiple of 64, so the capacity equals the request.
        const uint32_t capacity = static_cast<uint32_t>(c.request);
        std::vector<char*> blocks;
        for (int i = 0; i < c.count; ++i) {
            const uint32_t reusable = P::GetClassFreeCount(capacity);
            const size_t slabs = P::GetSlabCount();
            char* block = P::Alloc(c.request);
            ASSERT_NE(block, nullptr);
            // A new slab is certain only when this class has no freed block to reuse and block
            // plus header exceeds a standard slab.
            if (reusable == 0 && capacity + kAppMemBlockHeaderSize > kAppMemSlabSize) {
                EXPECT_EQ(P::GetSlabCount(), slabs + 1);
            }
            // Fill all of it: AddressSanitizer sees the end of every slab.
            ASSERT_EQ(P::Memcpy(block, std::string(capacity, static_cast<char>('A' + i)).data(), capacity), capacity);
            blocks.push_back(block);
        }
        // No two blocks overlap, and each still holds what was written into it.
        std::vector<char*> sorted = blocks;
        std::sort(sorted.begin(), sorted.end());
        for (size_t i = 1; i < sorted.size(); ++i) {
            // Sorted neighbours must be at least a whole block with its header apart; a smaller
            // gap means two blocks share bytes.
            EXPECT_GE(sorted[i] - sorted[i - 1], static_cast<ptrdiff_t>(capacity + kAppMemBlockHeaderSize));
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(Data(blocks[i]), std::string(capacity, static_cast<char>('A' + i)));
        }
        for (char* b : blocks) P::Free(b);
    }
}

// ---------------------------------------------------------------------------
// Data operations. Each case starts from a 64-byte block holding "0123456789".

class AppMempoolsData : public testing::Test {
protected:
    // All 64 bytes are filled with dots before the ten digits are written, so `before` holds the
    // digits followed by 54 dots, and any stray write past the data shows up.
    void SetUp() override {
        block = P::Alloc(64);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(P::Getbufsize(block), 64u);
        std::memset(P::GetDatabuf(block), '.', 64);
        ASSERT_EQ(P::Memcpy(block, "0123456789", 10), 10u);
        before = Bytes(block, 0, 64);
    }
    void TearDown() override { P::Free(block); }

    char* block = nullptr;
    std::string before;
    // 200 bytes, more than any 64-byte block can take, so every overflow case has real source
    // bytes to read.
    const std::string x = std::string(200, 'x');
};

using Op = std::function<uintptr_t(char*)>;

// Brings each operation's result, pointer or count, to one integer type so both kinds of case
// share one table.
template <typename T>
uintptr_t U(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else {
        return static_cast<uintptr_t>(value);
    }
}

TEST_F(AppMempoolsData, OverflowIsRefusedWithItsMessageAndLeavesTheBlock) {
    struct Case {
        const char* what;
        Op op;
        uintptr_t result;
        const char* text;
    };
    const char* s = x.data();
    // Limits traced from 10 bytes of data in a 64-byte block: SetbufDatasize and Memcpy allow 64,
    // Memcpystr 62 plus two zero bytes, Addstring 52 plus two zero bytes after the 10, AddBytes
    // and Addchars 54, ConvertToString 62 plus two zero bytes. Each case is one past its limit or
    // the largest count; a refused SetbufDatasize returns the capacity, the others 0.
    const Case cases[] = {
        {"SetbufDatasize 65", [](char* b) { return U(P::SetbufDatasize(b, 65)); }, 64, "Buffer设置数据大小越界!"},
        {"SetbufDatasize max", [](char* b) { return U(P::SetbufDatasize(b, UINT32_MAX)); }, 64,
         "Buffer设置数据大小越界!"},
        {"Memcpy 65", [s](char* b) { return U(P::Memcpy(b, s, 65)); }, 0, "Buffer拷贝数组越界!"},
        {"Memcpystr 63", [s](char* b) { return U(P::Memcpystr(b, s, 63)); }, 0, "Buffer拷贝字符串越界!"},
        {"Memcpystr max", [s](char* b) { return U(P::Memcpystr(b, s, UINT32_MAX)); }, 0, "Buffer拷贝字符串越界!"},
        {"Memcpystr max-1", [s](char* b) { return U(P::Memcpystr(b, s, UINT32_MAX - 1)); }, 0, "Buffer拷贝字符串越界!"},
        {"Addstring 53", [s](char* b) { return U(P::Addstring(b, s, 53)); }, 0, "Buffer添加字符串越界!"},
        {"Addstring max", [s](char* b) { return U(P::Addstring(b, s, UINT32_MAX)); }, 0, "Buffer添加字符串越界!"},
        {"AddBytes 55", [s](char* b) { return U(P::AddBytes(b, s, 55)); }, 0, "Buffer添加字节数组越界!"},
        {"Addchars 55", [s](char* b) { return U(P::Addchars(b, s, 55)); }, 0, "Buffer添加字节数组越界!"},
        {"ConvertToString 63", [](char* b) { return U(P::ConvertToString(b, 63)); }, 0,
         "Buffer转换成字符串超过最大长度!"},
        {"ConvertToString max", [](char* b) { return U(P::ConvertToString(b, UINT32_MAX)); }, 0,
         "Buffer转换成字符串超过最大长度!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new recorder for each case, so each refusal must show exactly one message of its own.
        RecordMessages messages;
        EXPECT_EQ(c.op(block), c.result);
        // A refusal writes nothing: the data size and all 64 bytes stay as SetUp left them.
        EXPECT_EQ(P::GetbufDatasize(block), 10u);
        EXPECT_EQ(Bytes(block, 0, 64), before);
        ASSERT_EQ(messages.shown.size(), 1u);
        EXPECT_EQ(messages.shown[0].text, c.text);
        // Refusals show no caption and a plain OK box.
        EXPECT_FALSE(messages.shown[0].hasCaption);
        EXPECT_EQ(messages.shown[0].type, static_cast<unsigned>(MB_OK));
    }
}

TEST_F(AppMempoolsData, WritesUpToTheCapacityAndEmptySourcesAreQuiet) {
    struct Case {
        const char* what;
        Op op;
        uintptr_t result;
        std::string data;  // the block's data afterwards
    };
    const char* s = x.data();
    const std::string d = "0123456789";
    // Each limit is reached exactly; TryAddBytes with 200 takes only the 64 - 10 = 54 bytes that
    // fit, and all of that without a message.
    const Case cases[] = {
        // Exactly filling the block.
        {"SetbufDatasize 64", [](char* b) { return U(P::SetbufDatasize(b, 64)); }, 64, d + std::string(54, '.')},
        {"SetbufDatasize 0", [](char* b) { return U(P::SetbufDatasize(b, 0)); }, 0, ""},
        {"Memcpy 64", [s](char* b) { return U(P::Memcpy(b, s, 64)); }, 64, x.substr(0, 64)},
        {"Memcpystr 62", [s](char* b) { return U(P::Memcpystr(b, s, 62)); }, 64, x.substr(0, 62) + '\0' + '\0'},
        {"Addstring 52", [s](char* b) { return U(P::Addstring(b, s, 52)); }, 52, d + x.substr(0, 52)},
        {"AddBytes 54", [s](char* b) { return U(P::AddBytes(b, s, 54)); }, 54, d + x.substr(0, 54)},
        {"Addchars 54", [s](char* b) { return U(P::Addchars(b, s, 54)); }, 54, d + x.substr(0, 54)},
        {"TryAddBytes 54", [s](char* b) { return U(P::TryAddBytes(b, s, 54)); }, 54, d + x.substr(0, 54)},
        {"TryAddBytes 200 takes what fits", [s](char* b) { return U(P::TryAddBytes(b, s, 200)); }, 54,
         d + x.substr(0, 54)},
        // Null source or nothing to copy: no change. AddBytes then reports
        // the data size, everything else 0.
        {"Memcpy null", [](char* b) { return U(P::Memcpy(b, nullptr, 5)); }, 0, d},
        {"Memcpy 0", [s](char* b) { return U(P::Memcpy(b, s, 0)); }, 0, d},
        {"Memcpystr null", [](char* b) { return U(P::Memcpystr(b, nullptr, 5)); }, 0, d},
        {"Memcpystr 0", [s](char* b) { return U(P::Memcpystr(b, s, 0)); }, 0, d},
        {"Addstring null", [](char* b) { return U(P::Addstring(b, nullptr, 5)); }, 0, d},
        {"Addstring 0", [s](char* b) { return U(P::Addstring(b, s, 0)); }, 0, d},
        {"AddBytes null", [](char* b) { return U(P::AddBytes(b, nullptr, 5)); }, 10, d},
        {"AddBytes 0", [s](char* b) { return U(P::AddBytes(b, s, 0)); }, 10, d},
        {"Addchars null", [](char* b) { return U(P::Addchars(b, nullptr, 5)); }, 10, d},
        {"TryAddBytes null", [](char* b) { return U(P::TryAddBytes(b, nullptr, 5)); }, 0, d},
        {"TryAddBytes 0", [s](char* b) { return U(P::TryAddBytes(b, s, 0)); }, 0, d},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the SetUp state: clearing the size lets Memcpy rewrite all 64 bytes, then the
        // size goes back to 10.
        ASSERT_EQ(P::SetbufDatasize(block, 0), 0u);
        ASSERT_EQ(P::Memcpy(block, before.data(), 64), 64u);
        ASSERT_EQ(P::SetbufDatasize(block, 10), 10u);
        RecordMessages messages;
        EXPECT_EQ(c.op(block), c.result);
        EXPECT_EQ(Data(block), c.data);
        // Free room follows the data size exactly; Addstring 52, for example, leaves 64 - 62 = 2.
        EXPECT_EQ(P::Getbuffreeszie(block), 64u - c.data.size());
        EXPECT_TRUE(messages.shown.empty());
    }
}

TEST_F(AppMempoolsData, StringsEndInTwoZeroBytes) {
    // Memcpystr counts the two zero bytes as data.
    EXPECT_EQ(P::Memcpystr(block, "hello", 5), 7u);
    EXPECT_EQ(P::GetbufDatasize(block), 7u);
    EXPECT_EQ(Data(block), std::string("hello\0\0", 7));

    // Addstring does not: they sit just behind the data.
    ASSERT_EQ(P::SetbufDatasize(block, 0), 0u);
    std::memset(P::GetDatabuf(block), '.', 64);
    EXPECT_EQ(P::Addstring(block, "hello", 5), 5u);
    EXPECT_EQ(P::GetbufDatasize(block), 5u);
    // The dot at offset 7 shows that exactly two zero bytes were written.
    EXPECT_EQ(Bytes(block, 0, 8), std::string("hello\0\0.", 8));
    EXPECT_EQ(P::Addstring(block, "abc", 3), 3u);
    // The second Addstring starts at the data size and overwrites the first terminator, so the
    // text stays contiguous.
    EXPECT_EQ(Bytes(block, 0, 11), std::string("helloabc\0\0.", 11));
    EXPECT_STREQ(reinterpret_cast<const char*>(P::GetDatabuf(block)), "helloabc");
}

TEST_F(AppMempoolsData, ConvertToStringTerminatesWithoutChangingTheDataSize) {
    RecordMessages messages;
    // 62 characters plus two zero bytes reach the last byte; the limit is the capacity, not the
    // data size of 10.
    const char* text = P::ConvertToString(block, 62);
    EXPECT_EQ(text, reinterpret_cast<const char*>(P::GetDatabuf(block)));
    // Bytes 60 and 61 are still fill; 62 and 63 are the terminator.
    EXPECT_EQ(Bytes(block, 60, 4), std::string("..\0\0", 4));
    text = P::ConvertToString(block, 4);
    // Terminating at 4 shortens the visible string but leaves the 10 bytes of data counted.
    EXPECT_STREQ(text, "0123");
    EXPECT_EQ(P::GetbufDatasize(block), 10u);
    EXPECT_TRUE(messages.shown.empty());

    // 63 would need 65 bytes.
    EXPECT_EQ(P::ConvertToString(block, 63), nullptr);
    ASSERT_EQ(messages.shown.size(), 1u);
    EXPECT_EQ(messages.shown[0].text, "Buffer转换成字符串超过最大长度!");
}

TEST_F(AppMempoolsData, TryAddBytesOnAFullBlockTakesNothing) {
    ASSERT_EQ(P::SetbufDatasize(block, 64), 64u);
    RecordMessages messages;
    // With no room, TryAddBytes returns 0 quietly, where the other adds would show an overflow
    // message.
    EXPECT_EQ(P::TryAddBytes(block, "abc", 3), 0u);
    EXPECT_EQ(P::GetbufDatasize(block), 64u);
    EXPECT_EQ(Bytes(block, 0, 64), before);
    EXPECT_TRUE(messages.shown.empty());
}

TEST_F(AppMempoolsData, PositionsInsideTheData) {
    struct Case {
        const char* what;
        std::function<unsigned char*(char*)> op;
        int offset;  // from the data pointer; -1: null
    };
    // Atdatabuf counts from the front and needs an index below the data size of 10; Rightatdatabuf
    // counts back from the end, so n gives data + 10 - n and only 0 to 9 are accepted.
    const Case cases[] = {
        {"Atdatabuf 0", [](char* b) { return P::Atdatabuf(b, 0); }, 0},
        {"Atdatabuf 9", [](char* b) { return P::Atdatabuf(b, 9); }, 9},
        {"Atdatabuf 10", [](char* b) { return P::Atdatabuf(b, 10); }, -1},
        {"Atdatabuf max", [](char* b) { return P::Atdatabuf(b, UINT32_MAX); }, -1},
        {"Rightatdatabuf 1", [](char* b) { return P::Rightatdatabuf(b, 1); }, 9},
        {"Rightatdatabuf 9", [](char* b) { return P::Rightatdatabuf(b, 9); }, 1},
        {"Rightatdatabuf 0", [](char* b) { return P::Rightatdatabuf(b, 0); }, 10},
        {"Rightatdatabuf 10", [](char* b) { return P::Rightatdatabuf(b, 10); }, -1},
        {"Rightatdatabuf 11", [](char* b) { return P::Rightatdatabuf(b, 11); }, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char* at = c.op(block);
        if (c.offset < 0) {
            EXPECT_EQ(at, nullptr);
        } else {
            EXPECT_EQ(at, P::GetDatabuf(block) + c.offset);
        }
    }
    // With no data there is no position at all.
    ASSERT_EQ(P::SetbufDatasize(block, 0), 0u);
    // Even index 0 fails once the data is empty.
    EXPECT_EQ(P::Atdatabuf(block, 0), nullptr);
    EXPECT_EQ(P::Rightatdatabuf(block, 0), nullptr);
}

// ---------------------------------------------------------------------------
// AutoAppMempoolsBlockPtr: exactly one owner per block.

TEST(AutoAppMempoolsBlockPtr, KeepsExactlyOneOwnerPerBlock) {
    // 1000 rounds up to 1,024 and takes the class above it, 1,088.
    constexpr int32_t kSize = 1000;  // class 1,088
    constexpr uint32_t kCapacity = 1088;
    char* a = P::Alloc(kSize);
    char* b = P::Alloc(kSize);
    // Taken after a and b are allocated, so every later free is measured against it.
    const uint32_t free0 = P::GetClassFreeCount(kCapacity);
    ASSERT_EQ(P::Memcpy(a, "data", 4), 4u);
    {
        AutoAppMempoolsBlockPtr empty;
        EXPECT_TRUE(empty.IsNull());
        EXPECT_EQ(empty.GetDatabuf(), nullptr);
        EXPECT_EQ(empty.GetDataSize(), 0u);

        AutoAppMempoolsBlockPtr first(a);
        EXPECT_FALSE(first.IsNull());
        EXPECT_EQ(static_cast<char*>(first), a);
        EXPECT_EQ(first.GetDataSize(), 4u);
        EXPECT_EQ(std::string(first.GetDatabuf(), 4), "data");

        // Copying moves the block over.
        AutoAppMempoolsBlockPtr second(first);
        // The source owner ends up empty, so only one owner can ever free the block.
        EXPECT_TRUE(first.IsNull());
        EXPECT_EQ(static_cast<char*>(second), a);

        // Assigning to itself, or the block it already holds, keeps it.
        AutoAppMempoolsBlockPtr& alias = second;
        // Self-assignment must not free the block it would then go on holding.
        second = alias;
        second = a;
        EXPECT_EQ(static_cast<char*>(second), a);
        EXPECT_EQ(P::GetClassFreeCount(kCapacity), free0);

        // Taking another block frees the one held before.
        AutoAppMempoolsBlockPtr third(b);
        // second held a; taking b frees a, so the class gains one free block.
        second = third;
        EXPECT_TRUE(third.IsNull());
        EXPECT_EQ(static_cast<char*>(second), b);
        EXPECT_EQ(P::GetClassFreeCount(kCapacity), free0 + 1);

        first = second;  // copy assignment into an empty owner
        EXPECT_TRUE(second.IsNull());
        EXPECT_EQ(static_cast<char*>(first), b);

        char* c = P::Alloc(kSize);
        EXPECT_EQ(c, a);  // a was freed last
        // b is freed, while a is in use again as c, so the net gain stays one.
        first = c;        // raw assignment frees b
        EXPECT_EQ(P::GetClassFreeCount(kCapacity), free0 + 1);

        char* released = first.Release();
        EXPECT_EQ(released, c);
        EXPECT_TRUE(first.IsNull());
        // Handing the released pointer back makes first its owner again, so the end of the scope
        // frees it.
        first = released;
    }
    // Only `first` held a block at the end: a, b and c=a are each free once.
    EXPECT_EQ(P::GetClassFreeCount(kCapacity), free0 + 2);
    char* x = P::Alloc(kSize);
    char* y = P::Alloc(kSize);
    // a (as c) was freed last at the end of the scope and b before it, so they come back in that
    // order.
    EXPECT_EQ(x, a);
    EXPECT_EQ(y, b);
    P::Free(x);
    P::Free(y);
}

// ---------------------------------------------------------------------------
// Many threads at once

TEST(AppMempools, ThreadsAllocateHandOverAndFreeWithoutSharingABlock) {
    constexpr int kProducers = 4;
    constexpr int kConsumers = 3;
    constexpr int kBlocksEach = 3000;

    std::mutex liveMutex;
    // Every block handed out and not yet freed; finding a block already present means the pool
    // gave out a block still in use.
    std::unordered_set<char*> live;  // blocks handed out and not yet freed
    std::atomic<int> handedOutTwice{0};
    std::atomic<int> damaged{0};

    auto claim = [&](char* block) {
        std::lock_guard<std::mutex> lock(liveMutex);
        if (!live.insert(block).second) ++handedOutTwice;
    };
    auto release = [&](char* block) {
        {
            std::lock_guard<std::mutex> lock(liveMutex);
            // Erased before Free: once freed, the pool may hand the same pointer to another
            // thread, whose claim must not find it still recorded.
            live.erase(block);
        }
        P::Free(block);
    };

    std::mutex queueMutex;
    std::condition_variable queueReady;
    std::deque<char*> queue;
    int producersLeft = kProducers;

    // Each block carries its request size and a fill byte, then that byte
    // over the rest of the request.
    struct Stamp {
        uint32_t request;
        uint32_t fill;
    };
    auto check = [&](char* block) {
        Stamp stamp;
        // The stamp fills the first eight bytes, so the byte-by-byte check starts right after it.
        std::memcpy(&stamp, P::GetDatabuf(block), sizeof stamp);
        const unsigned char* data = P::GetDatabuf(block);
        // The data size must equal the request, which also shows that the second write appended to
        // the first.
        bool ok = P::GetbufDatasize(block) == stamp.request && P::Getbufsize(block) >= stamp.request;
        for (uint32_t i = sizeof stamp; ok && i < stamp.request; ++i) ok = data[i] == static_cast<uint8_t>(stamp.fill);
        if (!ok) ++damaged;
    };

    auto producer = [&](int id) {
        std::mt19937 random(id);
        // Mostly small frames; now and then a request big enough to carve
        // new blocks and slabs while others allocate.
        std::uniform_int_distribution<int> small(8, 2048);
        std::uniform_int_distribution<int> large(2049, 200'000);
        std::vector<unsigned char> fill(200'000);
        for (int i = 0; i < kBlocksEach; ++i) {
            // Every 64th request is large; sizes stay within the 200,000-byte fill buffer.
            const uint32_t request = static_cast<uint32_t>(i % 64 == 0 ? large(random) : small(random));
            char* block = P::Alloc(static_cast<int32_t>(request));
            if (block == nullptr) {
                ++damaged;
                continue;
            }
            claim(block);
            // Written over the start of the fill, so each block's first bytes carry its own
            // request size and fill byte.
            const Stamp stamp{request, static_cast<uint32_t>(random() & 0xFF)};
            std::memset(fill.data(), static_cast<int>(stamp.fill), request);
            std::memcpy(fill.data(), &stamp, sizeof stamp);
            // Half by Memcpy, the rest by AddBytes, so appending at the data size is exercised
            // too; requests are at least 8, so neither half is empty.
            if (P::Memcpy(block, fill.data(), request / 2) == 0 ||
                P::AddBytes(block, fill.data() + request / 2, request - request / 2) == 0) {
                ++damaged;
            }
            if (i % 4 == 0) {  // some blocks stay with their thread
                check(block);
                release(block);
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(queueMutex);
                queue.push_back(block);
            }
            queueReady.notify_one();
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            --producersLeft;
        }
        // Wakes every consumer, since each must see that producers are done to leave its loop.
        queueReady.notify_all();
    };

    auto consumer = [&] {
        for (;;) {
            char* block;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueReady.wait(lock, [&] { return !queue.empty() || producersLeft == 0; });
                // An empty queue with no producers left means every block has been handed over, so
                // this consumer stops.
                if (queue.empty()) return;
                block = queue.front();
                queue.pop_front();
            }
            check(block);
            release(block);
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kConsumers; ++i) threads.emplace_back(consumer);
    for (int i = 0; i < kProducers; ++i) threads.emplace_back(producer, i + 1);
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(handedOutTwice.load(), 0);
    EXPECT_EQ(damaged.load(), 0);
    // Every block went back to the pool, whether through its producer or a consumer.
    EXPECT_TRUE(live.empty());
}

}  // namespace
