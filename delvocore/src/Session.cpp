// Answer sessions: the kinds table, the set-session body and the engine's
// sndSetSession with the session state it keeps, and the gateway's reply.

#include "delvocore/Session.h"

#include <algorithm>
#include <cstring>

#include "delvocore/BPMessage.h"
#include "delvocore/DelvoInteraction.h"
#include "iportlink/Log.h"

using namespace CLog;

namespace {

constexpr SessionModeInfo kKinds[kSessionKindCount] = {
    {SESSION_IDLE, 1, "设置空闲会话", nullptr},
    {SESSION_VOTE, 3, "设置投票、抢答会话", "清空《抢答会话》TLV"},
    {SESSION_MSELECT, 3, "设置多选会话", "清空《多选会话》TLV"},
    {SESSION_PF, 10, "设置评分会话", "清空《评分会话》TLV"},
    {SESSION_AUTOCOMMTEST, 6, "设置自动通讯测试会话", "清空《自动测试会话》TLV"},
    {SESSION_PAIR, 1, "设置配对会话", nullptr},
    {SESSION_KSXUANJU, 5, "设置考试(选举)会话", "清空《考试(选举)》TLV"},
    {SESSION_KSXUANZE, 5, "设置考试(选择)会话", "清空《考试(选择)会话》TLV"},
    {SESSION_KSPF, 12, "设置考试(评分)会话", "清空《考试(评分)会话》TLV"},
    {SESSION_ZUOYEBUZHI, 5, "设置作业布置会话", "清空《作业布置会话》TLV"},
    {SESSION_ZUOYESHOUJI, 1, "设置作业收集会话", nullptr},
};

constexpr const char kUnknownCaption[] = "设置未知会话";

static_assert(std::all_of(std::begin(kKinds), std::end(kKinds),
                          [](const SessionModeInfo& k) { return k.paramLength <= kSessionParamMax; }),
              "kSessionParamMax covers every kind");

// The local result store is never emptied for these kinds.
bool KeepsStore(int mode) { return mode == SESSION_IDLE || mode == SESSION_ZUOYESHOUJI; }

}  // namespace

const SessionModeInfo* SessionModeTable() { return kKinds; }

const SessionModeInfo* FindSessionMode(int mode) {
    for (const SessionModeInfo& k : kKinds)
        if (k.mode == mode) return &k;
    return nullptr;
}

int SessionParamLength(int mode) {
    const SessionModeInfo* k = FindSessionMode(mode);
    return k ? k->paramLength : 0;
}

const char* SessionCaption(int mode) {
    const SessionModeInfo* k = FindSessionMode(mode);
    return k ? k->caption : kUnknownCaption;
}

// ---- CSetSessionBody -----------------------------------------------------------------------------

CSetSessionBody::CSetSessionBody(CBPMessage* message) {
    unsigned char* body = nullptr;
    unsigned short capacity = 0;
    if (message != nullptr && message->GetBodyBuf(body, capacity)) {
        m_body = body;
        m_capacity = capacity;
    }
}

CSetSessionBody::CSetSessionBody(unsigned char* body, int capacity)
    : m_body(body), m_capacity(static_cast<uint16_t>(std::clamp(capacity, 0, 0xFFFF))) {}

int CSetSessionBody::ssbodyInit(unsigned char sessionId, int mode) {
    m_head = nullptr;
    m_paramLength = 0;
    m_bodyLength = 0;
    const int paramLength = SessionParamLength(mode);
    const int needed = kSetSessionHeadSize + paramLength;
    if (m_body == nullptr || m_capacity < needed) return 0;
    m_head = reinterpret_cast<SetSessionBodyHead_*>(m_body);
    m_head->SessionId = sessionId;
    m_head->Mode = static_cast<uint8_t>(mode);
    if (FindSessionMode(mode) == nullptr) {
        WriteLog(1, LOG_Errorinfo, "错误", "初始化设置会话Body类型无效,会话类型0x%0x", static_cast<unsigned>(mode));
        return 0;
    }
    // A record of the wrong length is not copied; its bytes then go out as 0.
    std::memset(m_body + kSetSessionHeadSize, 0, static_cast<size_t>(paramLength));
    m_paramLength = paramLength;
    m_bodyLength = needed;
    return m_bodyLength;
}

int CSetSessionBody::SetParam(const unsigned char* record, int length) {
    if (m_head == nullptr || record == nullptr || length == 0 || length != m_paramLength) return 0;
    std::memcpy(m_body + kSetSessionHeadSize, record, static_cast<size_t>(length));
    return 1;
}

SetSessionBodyHead_* CSetSessionBody::Pasert() {
    if (m_body == nullptr || m_capacity < kSetSessionHeadSize) return nullptr;
    m_head = reinterpret_cast<SetSessionBodyHead_*>(m_body);
    return m_head;
}

void* CSetSessionBody::ssbodyGetParam() { return m_body ? m_body + kSetSessionHeadSize : nullptr; }

// ---- the engine's session state ---------------------------------------------------------------------

void DelvoInteraction::ResetSessionModeSessionIds() {
    std::lock_guard<std::mutex> guard(m_sessionIdLock);
    if (m_sessionIds.empty()) {
        for (const SessionModeInfo& k : kKinds) m_sessionIds.emplace(k.mode, 0);
        return;
    }
    for (auto& entry : m_sessionIds) entry.second = 0;
}

uint16_t DelvoInteraction::SessionIdFor(int mode) {
    std::lock_guard<std::mutex> guard(m_sessionIdLock);
    return m_sessionIds.try_emplace(mode, 0).first->second;
}

void DelvoInteraction::SetSessionIdFor(int mode, uint16_t id) {
    std::lock_guard<std::mutex> guard(m_sessionIdLock);
    m_sessionIds[mode] = id;
}

unsigned short DelvoInteraction::GetSessionId(int mode) const {
    std::lock_guard<std::mutex> guard(m_sessionIdLock);
    const auto it = m_sessionIds.find(mode);
    return it == m_sessionIds.end() ? 0 : it->second;
}

unsigned short DelvoInteraction::sndSetSession(int mode, const unsigned char* record, int length,
                                               unsigned short sessionId) {
    // While a lost gateway is being reopened the session is taken (and sent
    // once the gateway is back), though this send fails.
    if (!Link() && !m_reconnecting.load()) return 0;

    // A new identifier for the kind starts its results afresh; the same one
    // continues the session (an exam resumed after a pause keeps its rows).
    // The store takes its own lock; no engine lock is held here.
    if (!KeepsStore(mode) && SessionIdFor(mode) != sessionId) m_tlvStore.ClearTLVData(mode);
    if (mode != m_sessionMode.load() || SessionIdFor(mode) != sessionId) ClearAnswerMemory();
    m_sessionMode.store(mode);
    // Every vote or race starts with an empty memory, whatever its identifier.
    if (mode == SESSION_VOTE) ClearAnswerMemory();
    m_wireSessionId.store(sessionId & 0xFF);

    unsigned char body[kSetSessionBodyMax];
    CSetSessionBody writer(body, sizeof body);
    const int bodyLength = writer.ssbodyInit(static_cast<unsigned char>(sessionId & 0xFF), mode);
    writer.SetParam(record, length);

    {
        // What a reconnection sends again.
        std::lock_guard<std::mutex> guard(m_lastSessionLock);
        m_lastSessionBody.assign(body, body + std::max(bodyLength, 0));
        m_haveLastSession = true;
    }

    const char* caption = SessionCaption(mode);
    if (FindSessionMode(mode) != nullptr) SetSessionIdFor(mode, sessionId);
    // Addressed to every gateway (null device) and sent once.
    const SentRequest sent =
        SendRequest(CMD_SET_SESSION, nullptr, body, bodyLength, caption, static_cast<int>(kBPMaxFrameSize));
    if (!sent.sent) {
        WriteLog(1, LOG_Errorinfo, "错误", "%s发送失败!", caption);
        return 0;
    }
    return sent.seqNo;
}

void DelvoInteraction::ON_SET_SESSION(uint32_t addr, int port, const BPMessageHeader_* header, void* body) {
    Writestr(1, LOG_general, "信息", "收到设置会话网关回应!");
    const OwnerCallback cb(*this, NETGATE_CB_SET_SESSION);
    if (!cb) return;
    cb.Call<NetgateSessionCallback>(addr, port, header, static_cast<const BPRbody_*>(body));
}
