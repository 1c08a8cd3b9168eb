// Result records: their conversion and decoders, the walk of a data frame, the
// duplicate check with its answer memory, and the filing of exam choice
// answers in the local result store.

#include "delvocore/TLVData.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

#include "AnswerMemory.h"
#include "delvocore/DelvoInteraction.h"
#include "iportlink/Log.h"

using namespace CLog;

namespace {

uint16_t Get16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void Put16(unsigned char* p, uint16_t v) { std::memcpy(p, &v, 2); }

// A big-endian 16-bit number at `offset` to host order, plus `add`.
void ToHost16(unsigned char* value, int offset, uint16_t add = 0) {
    Put16(value + offset, static_cast<uint16_t>(ntohs(Get16(value + offset)) + add));
}

constexpr int kSerialOffset = 4;  // of the identifier at the start of every value

// Answer memory keys of the exam kinds: keypad serial x 65536 + question.
uint32_t ExamKey(uint16_t serial, uint16_t question) { return static_cast<uint32_t>(serial) << 16 | question; }

// The four score bytes as one word, as they lie in the record.
uint32_t ScoreWord(const EncodedDecimal_& score) {
    uint32_t w;
    std::memcpy(&w, &score, 4);
    return w;
}

// A record's entry in the answer memory.
struct AnswerKey {
    bool remembered;  // false: states, key events, timers and unknown types
    bool raceOnce;    // a race counts once per keypad, whatever its time
    uint32_t key;
    uint32_t answer;
};

AnswerKey RecordAnswerKey(const TLVHEAD_* head, const void* value) {
    switch (head->type) {
        case TLV_TYPE_VOTE: {
            const auto* v = static_cast<const TLV_VOTE_VALUE_*>(value);
            return {true, false, v->DevID.serial, v->Key};
        }
        case TLV_TYPE_MSELECT: {
            const auto* v = static_cast<const TLV_MSRESULT_VALUE_*>(value);
            return {true, false, v->DevID.serial, TLV_MultiSelMask(v)};
        }
        case TLV_TYPE_PF: {
            const auto* v = static_cast<const TLV_PFRESULT_VALUE_*>(value);
            return {true, false, v->DevID.serial, ScoreWord(v->Score)};
        }
        case TLV_TYPE_QIANGDA: return {true, true, static_cast<const TLV_QIANGDA_VALUE_*>(value)->DevID.serial, 0};
        case TLV_TYPE_KSXUANJU: {
            const auto* v = static_cast<const TLV_KSXUANJU_VALUE_*>(value);
            return {true, false, ExamKey(v->DevID.serial, v->Question), v->Key};
        }
        case TLV_TYPE_KSXUANZE: {
            const auto* v = static_cast<const TLV_KSXUANZE_VALUE_*>(value);
            return {true, false, ExamKey(v->DevID.serial, v->Question),
                    TLV_MultiSelMask(reinterpret_cast<const TLV_MSRESULT_VALUE_*>(v))};
        }
        case TLV_TYPE_KSPF: {
            const auto* v = static_cast<const TLV_KSPF_VALUE_*>(value);
            return {true, false, ExamKey(v->DevID.serial, v->Question), ScoreWord(v->Score)};
        }
        default: return {false, false, 0, 0};
    }
}

// 1: a first or changed answer (remembered), 0: a repeat. Called with the
// memory's lock held.
int JudgeAnswer(AnswerMemory& memory, const AnswerKey& k) { return memory.Judge(k.key, k.answer, k.raceOnce); }

}  // namespace

// The exported functions wrap these, so that the frame walk inlines them.
namespace {

int ValueLength(uint8_t type) {
    switch (type) {
        case TLV_TYPE_NORESULT: return sizeof(TLV_NORESULT_VALUE_);
        case TLV_TYPE_DEVSTATUS: return sizeof(TLV_DEVSTATUS_VALUE_);
        case TLV_TYPE_REMOTECTRL: return sizeof(TLV_REMOTECTRL_VALUE_);
        case TLV_TYPE_TIMER: return sizeof(TLV_TIMER_VALUE_);
        case TLV_TYPE_VOTE: return sizeof(TLV_VOTE_VALUE_);
        case TLV_TYPE_MSELECT: return sizeof(TLV_MSRESULT_VALUE_);
        case TLV_TYPE_PF: return sizeof(TLV_PFRESULT_VALUE_);
        case TLV_TYPE_QIANGDA: return sizeof(TLV_QIANGDA_VALUE_);
        case TLV_TYPE_KSXUANJU: return sizeof(TLV_KSXUANJU_VALUE_);
        case TLV_TYPE_KSXUANZE: return sizeof(TLV_KSXUANZE_VALUE_);
        case TLV_TYPE_KSPF: return sizeof(TLV_KSPF_VALUE_);
        default: return 0;
    }
}

int ConvertValue(unsigned char type, void* value) {
    if (value == nullptr || ValueLength(type) == 0) return 0;
    auto* v = static_cast<unsigned char*>(value);
    ToHost16(v, kSerialOffset);
    switch (type) {
        case TLV_TYPE_NORESULT: ToHost16(v, offsetof(TLV_NORESULT_VALUE_, Question), 1); break;
        case TLV_TYPE_DEVSTATUS: ToHost16(v, offsetof(TLV_DEVSTATUS_VALUE_, AnswerSeqNo)); break;
        case TLV_TYPE_TIMER: ToHost16(v, offsetof(TLV_TIMER_VALUE_, Timer)); break;
        case TLV_TYPE_QIANGDA: ToHost16(v, offsetof(TLV_QIANGDA_VALUE_, Time)); break;
        case TLV_TYPE_KSXUANJU: ToHost16(v, offsetof(TLV_KSXUANJU_VALUE_, Question), 1); break;
        case TLV_TYPE_KSXUANZE: ToHost16(v, offsetof(TLV_KSXUANZE_VALUE_, Question), 1); break;
        case TLV_TYPE_KSPF: ToHost16(v, offsetof(TLV_KSPF_VALUE_, Question), 1); break;
        default: break;  // remote control, vote, multiple selection, scoring: nothing more
    }
    return 1;
}

}  // namespace

int TLV_ValueLength(uint8_t type) { return ValueLength(type); }

void TLVHEAD_tolitter(TLVHEAD_*) {}

int TLV_DATA_tolitter(unsigned char type, void* value) { return ConvertValue(type, value); }

float GetPingfenResulScore(const TLV_PFRESULT_VALUE_* value) {
    if (value == nullptr) return 0.0f;
    const EncodedDecimal_& s = value->Score;
    const uint32_t magnitude =
        static_cast<uint32_t>(s.Magnitude[0]) << 16 | static_cast<uint32_t>(s.Magnitude[1]) << 8 | s.Magnitude[2];
    float f = static_cast<float>(magnitude);
    const int digits = s.Format & kDecimalDigitsMask;
    if (digits > 0) {
        // 10^15 still fits 64 bits, so no digit count overflows the power.
        uint64_t power = 1;
        for (int i = 0; i < digits; ++i) power *= 10;
        f = f / static_cast<float>(power);
    }
    // Negation, not 0 - f, so that a negative zero stays negative.
    if ((s.Format & kDecimalNegative) != 0) f = -f;
    return f;
}

uint16_t TLV_MultiSelMask(const TLV_MSRESULT_VALUE_* value) {
    if (value == nullptr) return 0;
    return static_cast<uint16_t>(value->MultiSelValueBit[0] | value->MultiSelValueBit[1] << 8);
}

unsigned char MultiSelValuesMaskToKeyValues(unsigned long mask, unsigned char* keys, unsigned char capacity) {
    if (keys == nullptr) return 0;
    std::memset(keys, 0, capacity);
    unsigned char n = 0;
    for (unsigned bit = 0; bit < 16 && n < capacity; ++bit)
        if ((mask >> bit & 1u) != 0) keys[n++] = static_cast<unsigned char>(bit + 1);
    return n;
}

unsigned char GetMulSelectResultKeys(const TLV_MSRESULT_VALUE_* value, unsigned char* keys, unsigned char capacity) {
    if (value == nullptr) {
        if (keys != nullptr) std::memset(keys, 0, capacity);
        return 0;
    }
    return MultiSelValuesMaskToKeyValues(TLV_MultiSelMask(value), keys, capacity);
}

// ---- the engine --------------------------------------------------------------------------------------

void DelvoInteraction::SetTLVDbPath(const std::string& path) { m_tlvStore.SetPath(path); }

AnswerMemory* DelvoInteraction::NewAnswerMemory() { return new AnswerMemory; }

void DelvoInteraction::AnswerMemoryDelete::operator()(AnswerMemory* memory) const { delete memory; }

size_t DelvoInteraction::GetAnswerCount() const {
    std::lock_guard<std::mutex> guard(m_answerLock);
    return m_answers->size();
}

void DelvoInteraction::ClearAnswerMemory() {
    AnswerMemory old;
    {
        std::lock_guard<std::mutex> guard(m_answerLock);
        old.swap(*m_answers);
    }
    // The table is freed outside the lock.
}

void DelvoInteraction::OpenSessionAndResults() {
    m_sessionMode.store(SESSION_IDLE);
    ResetSessionModeSessionIds();
    m_tlvStore.InitTLVDb(1, m_tlvdb.load());
}

void DelvoInteraction::CloseResults() { m_tlvStore.CloseTLVDb(); }

void DelvoInteraction::ON_DATA(uint32_t, int, const BPMessageHeader_* header, void* body) {
    CON_NETGATE_MESSAGE cb;
    if (!GetNetGateMessageCallback(NETGATE_CB_DATA, cb)) return;
    const auto deliver = reinterpret_cast<NetgateDataCallback>(cb.function);

    auto* bytes = static_cast<unsigned char*>(body);
    const int bodyLength = header->BodyLen;
    const unsigned short sessionId = bytes[0];
    const int count = bytes[1];

    // First the walk: every record that lies whole in the body and holds its
    // type's layout, converted in place.
    struct Walked {
        TLVHEAD_* head;
        AnswerKey key;
        int verdict;
    };
    Walked records[255];
    int walked = 0;
    int offset = 2;
    for (int i = 0; i < count && offset < bodyLength; ++i) {
        // A lone type byte at the very end has no length byte: nothing to read.
        if (offset + static_cast<int>(sizeof(TLVHEAD_)) > bodyLength) break;
        auto* head = reinterpret_cast<TLVHEAD_*>(bytes + offset);
        TLVHEAD_tolitter(head);
        offset += head->length + static_cast<int>(sizeof(TLVHEAD_));
        // A record running past the body ends the walk.
        if (offset > bodyLength) break;
        const int layout = ValueLength(head->type);
        if (head->length < layout) {
            WriteLog(1, LOG_Errorinfo, "错误", "TLV数据长度不够,已跳过: 类型0x%02X,长度%d<%d!", head->type,
                     head->length, layout);
            continue;
        }
        ConvertValue(head->type, head + 1);
        records[walked++] = {head, RecordAnswerKey(head, head + 1), 1};
    }

    // Then the duplicate check of the whole frame under one hold of the lock,
    // and the log lines, filing and deliveries after it, in frame order.
    const bool checked = m_revcheck.load() != 0;
    if (checked) {
        std::lock_guard<std::mutex> guard(m_answerLock);
        for (int i = 0; i < walked; ++i)
            if (records[i].key.remembered) records[i].verdict = JudgeAnswer(*m_answers, records[i].key);
    }
    // The exam choice rows of one frame are filed together.
    const bool filing = m_tlvdb.load() != 0;
    if (filing) m_tlvStore.BeginFrame();
    for (int i = 0; i < walked; ++i) {
        const Walked& r = records[i];
        if (r.key.remembered) AfterAnswerCheck(sessionId, r.head, r.head + 1, checked, r.verdict);
        if (r.verdict != 0) deliver(cb.context, sessionId, r.head, r.head + 1);
    }
    if (filing) m_tlvStore.EndFrame();
}

int DelvoInteraction::ON_DATA_Rev_Check_OnTLVData(unsigned short sessionId, const TLVHEAD_* head, const void* value) {
    const AnswerKey key = RecordAnswerKey(head, value);
    if (!key.remembered) return 1;
    int verdict = 1;
    const bool checked = m_revcheck.load() != 0;
    if (checked) {
        std::lock_guard<std::mutex> guard(m_answerLock);
        verdict = JudgeAnswer(*m_answers, key);
    }
    AfterAnswerCheck(sessionId, head, value, checked, verdict);
    return verdict;
}

void DelvoInteraction::AfterAnswerCheck(unsigned short sessionId, const TLVHEAD_* head, const void* value, bool checked,
                                        int verdict) {
    if (head->type != TLV_TYPE_KSXUANZE) return;
    const auto* v = static_cast<const TLV_KSXUANZE_VALUE_*>(value);
    const uint16_t serial = v->DevID.serial;
    if (checked)
        WriteLog(
            1, LOG_TLVPack, "信息",
            verdict ? "收到TLV_TYPE_KSXUANZE  sn=%d,数据报文 第一次!" : "收到TLV_TYPE_KSXUANZE  sn=%d,数据报文 重复!",
            serial);
    // Repeats are filed too: the store keeps every answer received.
    if (m_tlvdb.load() != 0)
        m_tlvStore.InsertKSXuanze(m_sessionMode.load(), sessionId, serial, v->Question,
                                  TLV_MultiSelMask(reinterpret_cast<const TLV_MSRESULT_VALUE_*>(v)));
}
