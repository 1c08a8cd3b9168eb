// DelvoInteraction: opening and closing, the configuration file, the receive
// path up to the parser, the hand-over to the work thread, sequence numbers and
// the send path.

#include "delvocore/DelvoInteraction.h"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "delvo_internal.h"
#include "delvocore/RevBufPools.h"
#include "dgramkit/UDPServer.h"
#include "iportlink/AppMempools.h"
#include "iportlink/Log.h"
#include "uartkit/SerialEx.h"
#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

using namespace CLog;

namespace {

// The engine whose receive callback the current thread is running, so that a
// Close from there (error callbacks 1001/1002) is refused instead of waiting
// for the very thread that runs it.
thread_local const DelvoInteraction* t_inRevCallback = nullptr;

constexpr int kHexStrMaxBytes = 4096;

}  // namespace

IOutDebugInfo::~IOutDebugInfo() = default;

DelvoInteraction::DelvoInteraction() {
    // Unread until the gateway answers a hardware query.
    m_hardwareInfo.FeatureCode[0] = static_cast<char>(kHardwareInfoUnread);
}

DelvoInteraction::~DelvoInteraction() {
    // A thread that Close let go may still be in an owner's callback; it leaves
    // the engine as soon as that returns.
    m_workQueue.WaitLetGo();
    m_revQueue.WaitLetGo();
    ClearNetGateMessageCallback();
}

// ---- connection ------------------------------------------------------------------------

int DelvoInteraction::OpenComs(int port, int baudRate) {
    std::lock_guard<std::mutex> lock(m_openLock);
    auto serial = std::make_shared<SerialEx>();
    const std::string ini = GetIniPath();
    if (!ini.empty()) serial->SetConfigPath(ini);
    const SerialOpenParam param{port, baudRate};
    return OpenLocked(std::move(serial), &param, true);
}

int DelvoInteraction::OpenUdp(uint32_t address, int port) {
    std::lock_guard<std::mutex> lock(m_openLock);
    const UdpOpenParam param{address, port};
    return OpenLocked(std::make_shared<UDPServer>(), &param, false);
}

int DelvoInteraction::OpenTransport(std::shared_ptr<IPortLink> link, const void* param) {
    std::lock_guard<std::mutex> lock(m_openLock);
    if (!link) return 0;
    const bool serial = link->macGetType() == ComSerial;
    return OpenLocked(std::move(link), param, serial);
}

int DelvoInteraction::OpenLocked(std::shared_ptr<IPortLink> link, const void* param, bool serial) {
    if (Link()) {
        Writestr(1, LOG_Errorinfo, "错误", "网关连接已打开,请先关闭!");
        return 0;
    }
    Openini();
    OpenSessionAndResults();
    {
        // A frame cut off by the last close must not swallow the first frame
        // of this connection.
        std::lock_guard<std::mutex> guard(m_paserLock);
        RsetInit();
    }
    ClearGatewayInfo();
    link->macSetRev(this, &DelvoInteraction::macRevDataCallback);
    {
        std::lock_guard<std::mutex> guard(m_linkLock);
        m_link = link;
    }
    // The threads run before the transport does, so that nothing it receives
    // in its first moments is dropped.
    const bool started = m_revQueue.Start([this](uint32_t address, int port, const unsigned char* data, int length,
                                                 int pending) {
        cmsg_revdata_paser_thread(address, port, data, length, pending);
    }) && m_workQueue.Start([this](unsigned char* item, int queued) { RunWorkItem(item, queued); });
    if (!started) {
        Writestr(1, LOG_Errorinfo, "错误", "创建网关接收线程失败!");
        CloseLocked();
        return 0;
    }
    if (link->macOpen(param) != 0) {
        if (serial) {
            const char* info = link->macGetErrorInfo();
            WriteLog(1, LOG_Errorinfo, "错误", "串口打开失败!,错误信息：%s", info ? info : "");
        }
        CloseLocked();
        return 0;
    }
    ActiveNetgate(nullptr);
    return 1;
}

void DelvoInteraction::Close() {
    if (t_inRevCallback == this) {
        Writestr(1, LOG_Errorinfo, "错误", "不能在传输层接收回调中关闭网关连接!");
        return;
    }
    std::lock_guard<std::mutex> lock(m_openLock);
    CloseLocked();
}

void DelvoInteraction::CloseLocked() {
    ClearGatewayInfo();
    // The threads stop first: no acknowledgement or handler sends through a
    // transport that is being closed. A thread let go after its 5 s may still
    // send later; it finds no transport then (or holds its own reference).
    // Closed from a callback, a queue's own thread is let go at once (it cannot
    // wait for itself) and ends when the callback returns.
    const bool onRevThread = m_revQueue.OnQueueThread();
    if (!m_revQueue.Stop() && !onRevThread)
        Writestr(1, LOG_Errorinfo, "错误", "接收队列线程未在5000ms内结束,已放弃等待!");
    const bool onWorkThread = m_workQueue.OnQueueThread();
    if (!m_workQueue.Stop() && !onWorkThread)
        Writestr(1, LOG_Errorinfo, "错误", "工作线程未在5000ms内结束,已放弃等待!");
    std::shared_ptr<IPortLink> link;
    {
        std::lock_guard<std::mutex> guard(m_linkLock);
        link.swap(m_link);
    }
    if (link) link->macClose();
    link.reset();  // the last reference destroys the transport
    {
        std::lock_guard<std::mutex> guard(m_seqLock);
        m_seqNo = 0;
    }
    CloseResults();
}

int DelvoInteraction::IsOpened() {
    std::shared_ptr<IPortLink> link = Link();
    return link ? link->macIsVisable() : 0;
}

std::shared_ptr<IPortLink> DelvoInteraction::Link() const {
    std::lock_guard<std::mutex> guard(m_linkLock);
    return m_link;
}

// ---- what is known of the gateway -----------------------------------------------------------

void DelvoInteraction::ClearGatewayInfo() {
    std::lock_guard<std::mutex> guard(m_infoLock);
    std::memset(&m_registerInfo, 0, sizeof m_registerInfo);
    std::memset(&m_devId, 0, sizeof m_devId);
    std::memset(&m_hardwareInfo, 0, sizeof m_hardwareInfo);
    m_hardwareInfo.FeatureCode[0] = static_cast<char>(kHardwareInfoUnread);
}

RegisterBody_ DelvoInteraction::GetRegisterInfo() const {
    std::lock_guard<std::mutex> guard(m_infoLock);
    return m_registerInfo;
}

TeshDevID_ DelvoInteraction::GetDevId() const {
    std::lock_guard<std::mutex> guard(m_infoLock);
    return m_devId;
}

HardwareInfoExtendData_ DelvoInteraction::GetHardwareInfo() const {
    std::lock_guard<std::mutex> guard(m_infoLock);
    return m_hardwareInfo;
}

bool DelvoInteraction::HardwareInfoUnread() const {
    std::lock_guard<std::mutex> guard(m_infoLock);
    return static_cast<uint8_t>(m_hardwareInfo.FeatureCode[0]) == kHardwareInfoUnread;
}

// ---- settings ------------------------------------------------------------------------------------

void DelvoInteraction::SetSndToAddr(uint32_t address, int port) {
    m_sndTo.store((static_cast<uint64_t>(address) << 32) | static_cast<uint32_t>(port));
}
uint32_t DelvoInteraction::GetSndToAddr() const { return static_cast<uint32_t>(m_sndTo.load() >> 32); }
int DelvoInteraction::GetSndToPort() const { return static_cast<int>(static_cast<uint32_t>(m_sndTo.load())); }

void DelvoInteraction::SetHeartIntervalSec(int seconds) { m_heartIntervalSec.store(static_cast<uint8_t>(seconds)); }
int DelvoInteraction::GetHeartIntervalSec() const { return m_heartIntervalSec.load(); }

void DelvoInteraction::SetOutPutDebug(IOutDebugInfo* sink) { m_debug.store(sink); }

void DelvoInteraction::Setm_printPaserBufSize(int flag) {
    m_printPaserBufSize.store(flag);
    if (flag != 0)
        AddLogOutMask(LOG_PaserbufSize);
    else
        DelLogOutMask(LOG_PaserbufSize);
}

void DelvoInteraction::Setm_tlvdb(int flag) { m_tlvdb.store(flag); }

void DelvoInteraction::SetIniPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    m_iniPath = path;
}

std::string DelvoInteraction::GetIniPath() const {
    std::lock_guard<std::mutex> guard(m_callbackLock);
    return m_iniPath;
}

void DelvoInteraction::Openini() {
    m_revcheck.store(1);
    m_tlvdb.store(0);
    m_printPaserBufSize.store(0);
    m_printrevpoolsize.store(0);

    std::string path = GetIniPath();
    if (path.empty()) path = GetModulePath(nullptr) + "/bromini/Open.ini";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;

    // A missing key reads as 0, so revcheck is on without a file and off in a
    // file that lacks the key.
    const CIni ini(path.c_str());
    m_revcheck.store(ini.GetBool("TLV", "revcheck", 0));
    m_tlvdb.store(ini.GetBool("TLV", "tlvdb", 0));
    m_printPaserBufSize.store(ini.GetBool("TLV", "printPaserBufSize", 0));
    m_printrevpoolsize.store(ini.GetBool("TLV", "printrevpoolsize", 0));
    if (m_printPaserBufSize.load() != 0)
        AddLogOutMask(LOG_PaserbufSize);
    else
        DelLogOutMask(LOG_PaserbufSize);
    RevBufPools::SetLogFlag(m_printrevpoolsize.load());
}

// ---- receive path ---------------------------------------------------------------------------------

void DelvoInteraction::macRevDataCallback(void* user, int event, uint32_t address, int port, uintptr_t param,
                                          long length) {
    auto* self = static_cast<DelvoInteraction*>(user);
    if (self == nullptr) return;
    const DelvoInteraction* outer = t_inRevCallback;
    t_inRevCallback = self;
    switch (event) {
        case PORTLINK_EVENT_SERIAL_ERROR:
            self->NotifyErrorMessage(BromError::ERROR_SERIAL_READ, "读取串口数据错误!");
            break;
        case PORTLINK_EVENT_UDP_ERROR: self->NotifyErrorMessage(BromError::ERROR_NET_READ, "读取网络数据错误!"); break;
        case PORTLINK_EVENT_DATA: {
            const auto* bytes = reinterpret_cast<const unsigned char*>(param);
            const int n = length < 0 || bytes == nullptr ? 0 : static_cast<int>(std::min<long>(length, 1 << 30));
            if (IOutDebugInfo* sink = self->m_debug.load()) sink->OutPutRevData(bytes, n);
            if (n == 0) {
                Writestr(1, LOG_Errorinfo, "cmsg_revdata", "收到数据长度为0");
                break;
            }
            if (self->m_printPaserBufSize.load() != 0)
                WriteLog(1, LOG_PaserbufSize, "cmsg_revdata", "Rev TLV data size=%d", n);
            self->m_revQueue.Push(address, port, bytes, n);
            break;
        }
        default: break;
    }
    t_inRevCallback = outer;
}

void DelvoInteraction::cmsg_revdata_paser_thread(uint32_t address, int port, const unsigned char* bytes, int length,
                                                 int pendingBefore) {
    if (m_printPaserBufSize.load() != 0) WriteLog(1, LOG_PaserbufSize, "[PaserbufSize]", "%d Bytes", pendingBefore);
    std::lock_guard<std::mutex> guard(m_paserLock);
    OnPaser(address, port, bytes, length);
}

void DelvoInteraction::FeedReceivedBytes(uint32_t address, int port, const unsigned char* bytes, int length) {
    cmsg_revdata_paser_thread(address, port, bytes, length, length);
}

unsigned char* DelvoInteraction::AllocWorkItem(int size) { return AppMempools::Allocbuf(size); }

void DelvoInteraction::RunWorkItem(unsigned char* item, int queuedBefore) {
    if ((GetLogOutMask() & LOG_DoTlvWorkCount) != 0)
        WriteLog(1, LOG_DoTlvWorkCount, "信息", "Do TLV count =%d", queuedBefore);
    WorkItemView view = ReadWorkItem(item);
    OnBPMessage_work_thread(view.address, view.port, view.header, view.body);
}

// ---- sequence numbers and sending ---------------------------------------------------------------

unsigned short DelvoInteraction::GetSeqNoAuto() {
    std::lock_guard<std::mutex> guard(m_seqLock);
    if (m_seqNo <= kSeqNoLast) return m_seqNo++;
    m_seqNo = 2;
    return 1;
}

int DelvoInteraction::SendFrame(const unsigned char* frame, int size, uint32_t address, int port) {
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return 0;
    return link->macSend(frame, size, address, port);
}

int DelvoInteraction::sndBuf_(const unsigned char* bytes, int length) {
    if (bytes == nullptr || length <= 0) return 0;
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return 0;
    return link->macSend(bytes, length, GetSndToAddr(), GetSndToPort()) == length ? 1 : 0;
}

int DelvoInteraction::sndBuf(const unsigned char* bytes, int length) { return sndBuf_(bytes, length); }

int DelvoInteraction::sndHexStr(const char* text, int length) {
    if (text == nullptr || length <= 0) return 0;
    unsigned char bytes[kHexStrMaxBytes];
    int count = 0;
    int high = -1;
    for (int i = 0; i < length && text[i] != '\0' && count < kHexStrMaxBytes; ++i) {
        const char c = text[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            bytes[count++] = static_cast<unsigned char>((high << 4) | v);
            high = -1;
        }
    }
    return sndBuf_(bytes, count);
}

namespace {

// Builds a request frame in `buffer`; its size, or 0 when the body does not fit.
int BuildRequest(unsigned char* buffer, int capacity, uint8_t cmd, unsigned short seqNo, const TeshDevID_* device,
                 const void* body, int bodyLength) {
    CBPMessage msg(buffer, capacity);
    if (!msg.FormatBPMessage(cmd, seqNo)) return 0;
    if (bodyLength > 0) {
        unsigned char* out = nullptr;
        unsigned short room = 0;
        if (!msg.GetBodyBuf(out, room) || room < bodyLength) return 0;
        std::memcpy(out, body, static_cast<size_t>(bodyLength));
    }
    TeshDevID_ dev;
    if (device != nullptr)
        dev = *device;
    else
        SetDevidFF(&dev);
    msg.SetDevId(&dev);
    if (!msg.SetBPMessageBodySize(bodyLength) || !msg.Crc16BPMessage()) return 0;
    return msg.GetBPMessageSzie();
}

bool BodyFits(const void* body, int bodyLength, int capacity) {
    return bodyLength >= 0 && (bodyLength == 0 || body != nullptr) && bodyLength <= capacity - kBPFrameOverhead;
}

// Builds a request with a fresh SeqNo in `frame` (`capacity` bytes) and dumps
// it under `title`. Returns the frame size, or 0 when the body does not fit (no
// SeqNo is taken then; logged) or the frame cannot be built.
int PrepareRequest(DelvoInteraction& engine, unsigned char* frame, int capacity, uint8_t cmd, const TeshDevID_* device,
                   const void* body, int bodyLength, const char* title, unsigned short& seqNo) {
    if (!BodyFits(body, bodyLength, capacity)) {
        WriteLog(1, LOG_Errorinfo, "错误", "%s,报文体%d字节超出发送缓冲区(%d字节),未发送!", title ? title : "",
                 bodyLength, capacity);
        return 0;
    }
    seqNo = engine.GetSeqNoAuto();
    const int size = BuildRequest(frame, capacity, cmd, seqNo, device, body, bodyLength);
    if (size > 0) DumpMem(1, LOG_bin | LOG_general, title, frame, size);
    return size;
}

}  // namespace

unsigned short DelvoInteraction::SendRequest(uint8_t cmd, const TeshDevID_* device, const void* body, int bodyLength,
                                             const char* title, int capacity) {
    std::shared_ptr<IPortLink> link = Link();
    if (!link) return 0;
    capacity = std::clamp(capacity, kBPFrameOverhead, kBPMaxFrameSize);
    unsigned char frame[kBPMaxFrameSize];
    unsigned short seqNo = 0;
    const int size = PrepareRequest(*this, frame, capacity, cmd, device, body, bodyLength, title, seqNo);
    if (size == 0) return 0;
    if (link->macSend(frame, size, GetSndToAddr(), GetSndToPort()) != size) return 0;
    return seqNo;
}

int DelvoInteraction::macSendRepeat(const unsigned char* frame, int size) {
    std::shared_ptr<IPortLink> link = Link();
    if (!link || frame == nullptr || size <= 0) return 0;
    int successes = 0;
    for (int attempts = 1;; ++attempts) {
        if (link->macSend(frame, size, GetSndToAddr(), GetSndToPort()) != size) break;
        ++successes;
        if (attempts >= ReMacSendMaxCount) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(ReMacSendSleeptime));
    }
    return successes;
}

unsigned short DelvoInteraction::SendKeypadRequest(uint8_t cmd, const TeshDevID_* device, const void* body,
                                                   int bodyLength, const char* title, const char* successFormat,
                                                   const char* failureText) {
    if (!Link()) return 0;
    unsigned char frame[kFrameBufferSize];
    unsigned short seqNo = 0;
    const int size = PrepareRequest(*this, frame, kFrameBufferSize, cmd, device, body, bodyLength, title, seqNo);
    if (size == 0) return 0;
    const int successes = macSendRepeat(frame, size);
    if (successes > 0) {
        // The format is the command's own text with one %d, given by the engine.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        WriteLog(1, LOG_general, "信息", successFormat ? successFormat : "发送成功%d次!", successes);
#pragma GCC diagnostic pop
        return seqNo;
    }
    Writestr(1, LOG_Errorinfo, "错误", failureText);
    return 0;
}
