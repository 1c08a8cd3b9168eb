// DelvoInteraction: construction, opening and closing, the configuration file,
// what is known of the gateway, settings and sequence numbers. The receive path
// is in ReceivePath.cpp, the send path in SendPath.cpp.

#include "delvocore/DelvoInteraction.h"

#include <sys/stat.h>

#include <cstring>

#include "delvocore/RevBufPools.h"
#include "dgramkit/UDPServer.h"
#include "iportlink/Log.h"
#include "uartkit/SerialEx.h"
#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

using namespace CLog;

IOutDebugInfo::~IOutDebugInfo() = default;

DelvoInteraction::DelvoInteraction() {
    // Unread until the gateway answers a hardware query.
    m_hardwareInfo.FeatureCode[0] = static_cast<char>(kHardwareInfoUnread);
}

DelvoInteraction::~DelvoInteraction() {
    // A thread that Close let go may still be in an owner's callback; it leaves
    // the engine as soon as that returns. A supervisor of an engine that was
    // not closed is stopped here, so that it never outlives the engine.
    StopWatch();
    m_watchThread.WaitLetGo();
    m_workQueue.WaitLetGo();
    m_revQueue.WaitLetGo();
    std::vector<std::shared_ptr<IPortLink>> links;
    {
        std::lock_guard<std::mutex> lock(m_linkLock);
        links.swap(m_letGoLinks);
    }
    for (auto& link : links)
        if (auto* serial = dynamic_cast<SerialEx*>(link.get())) serial->WaitLetGo();
    ClearNetGateMessageCallback();
}

// ---- connection ------------------------------------------------------------------------

int DelvoInteraction::OpenComs(int port, int baudRate) {
    std::lock_guard<std::mutex> lock(m_openLock);
    auto serial = std::make_shared<SerialEx>();
    const std::string ini = GetIniPath();
    if (!ini.empty()) serial->SetConfigPath(ini);
    const SerialOpenParam param{port, baudRate};
    ReopenRecipe recipe;
    recipe.serial = true;
    recipe.port = port;
    recipe.baudRate = baudRate;
    recipe.iniPath = ini;
    return OpenLocked(std::move(serial), &param, true, &recipe);
}

int DelvoInteraction::OpenUdp(uint32_t address, int port) {
    std::lock_guard<std::mutex> lock(m_openLock);
    const UdpOpenParam param{address, port};
    ReopenRecipe recipe;
    recipe.address = address;
    recipe.port = port;
    return OpenLocked(std::make_shared<UDPServer>(), &param, false, &recipe);
}

int DelvoInteraction::OpenTransport(std::shared_ptr<IPortLink> link, const void* param) {
    std::lock_guard<std::mutex> lock(m_openLock);
    if (!link) return 0;
    const bool serial = link->macGetType() == ComSerial;
    return OpenLocked(std::move(link), param, serial, nullptr);
}

int DelvoInteraction::OpenLocked(std::shared_ptr<IPortLink> link, const void* param, bool serial,
                                 const ReopenRecipe* recipe) {
    if (Link() || m_ownerOpen.load()) {
        Writestr(1, LOG_Errorinfo, "错误", "网关连接已打开,请先关闭!");
        return 0;
    }
    Openini();
    OpenSessionAndResults();
    {
        // A frame cut off by the last close must not swallow the first frame
        // of this connection. The lock is never held for long (no callback,
        // no send runs under it), so a thread that the last Close let go does
        // not hold this open up.
        std::lock_guard<std::mutex> guard(m_paserLock);
        RsetInit();
    }
    ClearGatewayInfo();  // a new generation starts here
    const uint64_t generation = m_generation.load();
    link->macSetRev(this, &DelvoInteraction::macRevDataCallback);
    {
        std::lock_guard<std::mutex> guard(m_linkLock);
        m_link = link;
    }
    // The threads run before the transport does, so that nothing it receives
    // in its first moments is dropped.
    const bool started = m_revQueue.Start(std::bind_front(&DelvoInteraction::OnReceivedBlock, this, generation)) &&
                         m_workQueue.Start(std::bind_front(&DelvoInteraction::RunWorkItem, this, generation));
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
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        m_recipe.reset();
        if (recipe != nullptr) m_recipe = *recipe;
        m_ownerOpen.store(true);
    }
    ActiveNetgate(nullptr);
    if (m_autoReconnect.load() != 0) StartWatch();
    return 1;
}

void DelvoInteraction::Close() {
    if (OnTransportThread()) {
        Writestr(1, LOG_Errorinfo, "错误", "不能在传输层接收回调中关闭网关连接!");
        return;
    }
    std::lock_guard<std::mutex> lock(m_openLock);
    CloseLocked();
}

void DelvoInteraction::CloseLocked() {
    {
        std::lock_guard<std::mutex> guard(m_watchLock);
        m_ownerOpen.store(false);  // no supervisor starts from here on
    }
    // The supervisor goes first: it reopens no transport behind this close.
    StopWatch();
    m_reconnecting.store(false);
    ClearGatewayInfo();  // and the generation of the connection ends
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
    if (link) {
        // A serial receive thread stuck in a call into this engine is let go
        // by macClose; the destructor waits for it.
        link->macClose();
        auto* serial = dynamic_cast<SerialEx*>(link.get());
        if (serial != nullptr && serial->HasLetGo()) {
            std::lock_guard<std::mutex> guard(m_linkLock);
            m_letGoLinks.push_back(std::move(link));
        }
    }
    link.reset();  // the last reference destroys the transport
    {
        std::lock_guard<std::mutex> guard(m_seqLock);
        m_seqNo = 0;
    }
    CloseResults();
}

int DelvoInteraction::IsOpened() {
    std::shared_ptr<IPortLink> link = Link();
    if (link) return link->macIsVisable();
    return m_reconnecting.load() && m_ownerOpen.load() ? 1 : 0;
}

std::shared_ptr<IPortLink> DelvoInteraction::Link() const {
    std::lock_guard<std::mutex> guard(m_linkLock);
    return m_link;
}

// ---- what is known of the gateway -----------------------------------------------------------

void DelvoInteraction::ClearGatewayInfo() {
    std::lock_guard<std::mutex> guard(m_infoLock);
    m_generation.fetch_add(1);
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

BPPaserStats DelvoInteraction::GetPaserStats() const {
    std::lock_guard<std::mutex> guard(m_paserLock);
    return ProtocolPaser::GetPaserStats();
}

int DelvoInteraction::GetPaserPendingSize() const {
    std::lock_guard<std::mutex> guard(m_paserLock);
    return ProtocolPaser::GetPaserPendingSize();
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
    if (!m_autoReconnectSet.load()) m_autoReconnect.store(0);

    std::string path = GetIniPath();
    if (path.empty()) path = GetDataFolder() + "/bromini/Open.ini";
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;

    // A missing key reads as 0, so revcheck is on without a file and off in a
    // file that lacks the key.
    const CIni ini(path.c_str());
    m_revcheck.store(ini.GetBool("TLV", "revcheck", 0));
    m_tlvdb.store(ini.GetBool("TLV", "tlvdb", 0));
    m_printPaserBufSize.store(ini.GetBool("TLV", "printPaserBufSize", 0));
    m_printrevpoolsize.store(ini.GetBool("TLV", "printrevpoolsize", 0));
    // A value set by SetAutoReconnect wins over the file.
    if (!m_autoReconnectSet.load()) m_autoReconnect.store(ini.GetBool("TLV", "AutoReconnect", 0));
    if (m_printPaserBufSize.load() != 0)
        AddLogOutMask(LOG_PaserbufSize);
    else
        DelLogOutMask(LOG_PaserbufSize);
    RevBufPools::SetLogFlag(m_printrevpoolsize.load());
}

// ---- sequence numbers -------------------------------------------------------------------------------

unsigned short DelvoInteraction::GetSeqNoAuto() {
    std::lock_guard<std::mutex> guard(m_seqLock);
    if (m_seqNo <= kSeqNoLast) return m_seqNo++;
    m_seqNo = 2;
    return 1;
}
