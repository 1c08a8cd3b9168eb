/*
 * Checks the text-to-bytes converters against a table of inputs, drives the IPortLink interface
 * through a loopback transport in the order the engine calls it, and runs WaitQueue between a
 * producer and a consumer thread. The converter cases start from a non-empty buffer, which shows
 * that results are appended and that the return value counts only the appended bytes. The loopback
 * link hands each send straight to the callback stored by macSetRev, so macSetRev must come before
 * the first send on an open link. The queue test drains the queue before Stop so the consumer's
 * blocking Pop ends and join can return.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "iportlink/IPortLink.h"
#include "iportlink/WaitQueue.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The expected bytes define each converter. "300" as a byte keeps the low eight bits (300 - 256 =
// 44 = 0x2C). The long form appends four bytes low byte first: 305419896 is 0x12345678 and comes
// out as 78 56 34 12. 4294967297 is 2^32 + 1, so only 1 survives.
TEST(TextToBytes, Conversions) {
    // One row per call. The result is the count of bytes appended, and bytes are the bytes
    // expected after the 0xEE prefix.
    struct Case {
        int (*fn)(const char*, std::vector<uint8_t>&);
        const char* text;
        int result;
        Bytes bytes;
    };
    const Case cases[] = {
        {HexStrToBinary, "1A 2b-3", 2, {0x1A, 0x2B}},
        {HexStrToBinary, "0x1F", 1, {0x01}},
        {HexStrToBinary, "4C4A01", 3, {0x4C, 0x4A, 0x01}},
        {HexStrToBinary, "", 0, {}},
        {HexStrToBinary, "zz", 0, {}},
        {DecStrToBinary_byte, "300", 1, {0x2C}},
        {DecStrToBinary_byte, "  -1", 1, {0xFF}},
        {DecStrToBinary_byte, "12abc", 1, {12}},
        {DecStrToBinary_byte, "abc", 1, {0}},
        {DecStrToBinary_byte, "", 0, {}},
        {DecStrToBinary_long, "1", 4, {1, 0, 0, 0}},
        {DecStrToBinary_long, "-2", 4, {0xFE, 0xFF, 0xFF, 0xFF}},
        {DecStrToBinary_long, "305419896", 4, {0x78, 0x56, 0x34, 0x12}},
        {DecStrToBinary_long, "4294967297", 4, {1, 0, 0, 0}},  // low 32 bits of a longer number
        {DecStrToBinary_long, "", 0, {}},
        {StrToBytes, "LJ", 2, {'L', 'J'}},
        {StrToBytes, "", 0, {}},
    };
    for (const Case& c : cases) {
        // If a converter cleared its output instead of appending, the leading 0xEE would be lost
        // and the comparison below would fail.
        Bytes out{0xEE};  // appended to, never cleared
        EXPECT_EQ(c.fn(c.text, out), c.result) << c.text;
        Bytes expected{0xEE};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(out, expected) << c.text;
    }
    // For a null text each converter returns 0 and appends nothing, so out stays empty across all
    // four calls.
    Bytes out;
    EXPECT_EQ(HexStrToBinary(nullptr, out), 0);
    EXPECT_EQ(DecStrToBinary_byte(nullptr, out), 0);
    EXPECT_EQ(DecStrToBinary_long(nullptr, out), 0);
    EXPECT_EQ(StrToBytes(nullptr, out), 0);
    EXPECT_TRUE(out.empty());
}

// The interface as the engine uses it: a transport that loops sends back as
// received chunks, destroyed through the interface.
class LoopLink : public IPortLink {
public:
    ComType macGetType() override { return ComUdp; }
    // A second open without a close returns 1 and keeps the first port. The param must point at a
    // UdpOpenParam because it is cast without a check.
    int macOpen(const void* param) override {
        if (m_open) return 1;
        m_port = static_cast<const UdpOpenParam*>(param)->port;
        m_open = true;
        return 0;
    }
    void macClose() override { m_open = false; }
    int macIsVisable() override { return m_open; }
    // When closed it returns 0 and calls nothing. When open it calls the stored callback
    // synchronously, passing the caller's buffer address as param, and reports the whole length as
    // sent.
    int macSend(const void* data, int length, uint32_t address, int port) override {
        if (!m_open) return 0;
        m_cb(m_user, PORTLINK_EVENT_DATA, address, port, reinterpret_cast<uintptr_t>(data), length);
        return length;
    }
    // macSend calls m_cb directly, so this must be set before any send on an open link.
    void macSetRev(void* user, PortLinkRevCallback cb) override {
        m_user = user;
        m_cb = cb;
    }
    const char* macGetErrorInfo() override { return nullptr; }

private:
    // m_open gates both macSend and macIsVisable.
    bool m_open = false;
    int m_port = 0;
    void* m_user = nullptr;
    PortLinkRevCallback m_cb = nullptr;
};

TEST(IPortLink, CallingOrderAndVirtualDestructor) {
    struct Got {
        int event = 0;
        uint32_t address = 0;
        int port = 0;
        Bytes bytes;
    } got;
    IPortLink* link = new LoopLink;
    // The lambda copies the bytes at once, because param points at the sender's buffer, which only
    // lives for the duration of macSend.
    link->macSetRev(&got, [](void* user, int event, uint32_t address, int port, uintptr_t param, long length) {
        auto* g = static_cast<Got*>(user);
        g->event = event;
        g->address = address;
        g->port = port;
        const auto* p = reinterpret_cast<const uint8_t*>(param);
        g->bytes.assign(p, p + length);
    });
    const UdpOpenParam param{0, 5000};
    ASSERT_EQ(link->macOpen(&param), 0);
    // The second open fails with 1, but the link stays open, as macIsVisable shows.
    EXPECT_EQ(link->macOpen(&param), 1);
    EXPECT_TRUE(link->macIsVisable());
    const uint8_t frame[3] = {0x4C, 0x4A, 0x01};
    // The address and port reach the callback unchanged, e.g. 0x0100007F and 4000.
    EXPECT_EQ(link->macSend(frame, 3, 0x0100007F, 4000), 3);
    EXPECT_EQ(got.event, PORTLINK_EVENT_DATA);
    EXPECT_EQ(got.address, 0x0100007Fu);
    EXPECT_EQ(got.port, 4000);
    EXPECT_EQ(got.bytes, (Bytes{0x4C, 0x4A, 0x01}));
    link->macClose();
    EXPECT_FALSE(link->macIsVisable());
    // LoopLink is deleted through an IPortLink pointer, so the interface's destructor must be
    // virtual.
    delete link;  // as the interface: needs the virtual destructor (ASan checks the size)
}

TEST(WaitQueue, OrderStopAndDrain) {
    WaitQueue<int> q;
    std::vector<int> seen;
    // Pop blocks while the queue is empty and returns an empty optional once the queue is stopped,
    // which ends the loop.
    std::thread consumer([&] {
        while (auto v = q.Pop()) seen.push_back(*v);
    });
    // The wait for Size() to reach 0 comes before Stop, because after Stop Pop returns nothing
    // even with items queued. Stopping early would leave seen short of 1000.
    for (int i = 0; i < 1000; ++i) q.Push(i);
    while (q.Size() > 0) std::this_thread::yield();
    q.Stop();
    consumer.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);

    // After Stop, items stay for TakeAll and Pop no longer waits.
    q.Push(7);
    // Items pushed after Stop are kept. Pop and PopFor return empty without waiting, and TakeAll
    // returns the items in push order.
    q.Push(8);
    EXPECT_FALSE(q.Pop().has_value());
    EXPECT_FALSE(q.PopFor(std::chrono::milliseconds(1)).has_value());
    const auto rest = q.TakeAll();
    EXPECT_EQ(std::vector<int>(rest.begin(), rest.end()), (std::vector<int>{7, 8}));
    // Restart lets Push and TryPop work again. TryPop never blocks and is empty once the single
    // item is taken.
    q.Restart();
    q.Push(9);
    EXPECT_EQ(q.TryPop(), 9);
    EXPECT_FALSE(q.TryPop().has_value());
}

}  // namespace
