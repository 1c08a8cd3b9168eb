// Result records: their conversion and decoders, the walk of a data frame, the
// duplicate check with its answer memory, and the filing of exam choice
// answers in the local result store.

#include "delvocore/TLVData.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <type_traits>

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
void ToHost16(unsigned char* value, size_t offset, uint16_t add = 0) {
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

// The option mask, least significant byte first on the wire and in memory.
uint16_t MaskOf(const unsigned char bytes[2]) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// ---- the record types -----------------------------------------------------------------------------
// Every per-type rule (layout, conversion, answer-memory entry) is written
// once, for a type known at compile time; WithType picks it for a type byte.

template <int T>
using Type = std::integral_constant<int, T>;
using UnknownType = Type<-1>;

template <class F>
[[gnu::always_inline]] constexpr decltype(auto) WithType(uint8_t type, F&& f) {
    switch (type) {
        case TLV_TYPE_NORESULT: return f(Type<TLV_TYPE_NORESULT>{});
        case TLV_TYPE_DEVSTATUS: return f(Type<TLV_TYPE_DEVSTATUS>{});
        case TLV_TYPE_REMOTECTRL: return f(Type<TLV_TYPE_REMOTECTRL>{});
        case TLV_TYPE_TIMER: return f(Type<TLV_TYPE_TIMER>{});
        case TLV_TYPE_VOTE: return f(Type<TLV_TYPE_VOTE>{});
        case TLV_TYPE_MSELECT: return f(Type<TLV_TYPE_MSELECT>{});
        case TLV_TYPE_PF: return f(Type<TLV_TYPE_PF>{});
        case TLV_TYPE_QIANGDA: return f(Type<TLV_TYPE_QIANGDA>{});
        case TLV_TYPE_KSXUANJU: return f(Type<TLV_TYPE_KSXUANJU>{});
        case TLV_TYPE_KSXUANZE: return f(Type<TLV_TYPE_KSXUANZE>{});
        case TLV_TYPE_KSPF: return f(Type<TLV_TYPE_KSPF>{});
        default: return f(UnknownType{});
    }
}

// The value layout of a type (void for an unknown type).
template <int T>
struct Layout {
    using type = void;
};
template <>
struct Layout<TLV_TYPE_NORESULT> {
    using type = TLV_NORESULT_VALUE_;
};
template <>
struct Layout<TLV_TYPE_DEVSTATUS> {
    using type = TLV_DEVSTATUS_VALUE_;
};
template <>
struct Layout<TLV_TYPE_REMOTECTRL> {
    using type = TLV_REMOTECTRL_VALUE_;
};
template <>
struct Layout<TLV_TYPE_TIMER> {
    using type = TLV_TIMER_VALUE_;
};
template <>
struct Layout<TLV_TYPE_VOTE> {
    using type = TLV_VOTE_VALUE_;
};
template <>
struct Layout<TLV_TYPE_MSELECT> {
    using type = TLV_MSRESULT_VALUE_;
};
template <>
struct Layout<TLV_TYPE_PF> {
    using type = TLV_PFRESULT_VALUE_;
};
template <>
struct Layout<TLV_TYPE_QIANGDA> {
    using type = TLV_QIANGDA_VALUE_;
};
template <>
struct Layout<TLV_TYPE_KSXUANJU> {
    using type = TLV_KSXUANJU_VALUE_;
};
template <>
struct Layout<TLV_TYPE_KSXUANZE> {
    using type = TLV_KSXUANZE_VALUE_;
};
template <>
struct Layout<TLV_TYPE_KSPF> {
    using type = TLV_KSPF_VALUE_;
};

template <int T>
constexpr int LayoutLength(Type<T>) {
    if constexpr (std::is_void_v<typename Layout<T>::type>)
        return 0;
    else
        return sizeof(typename Layout<T>::type);
}

// The value length that each type's layout needs, 0 for unknown types.
struct LayoutTable {
    uint8_t length[256];
    constexpr LayoutTable() : length{} {
        for (int t = 0; t < 256; ++t)
            length[t] = static_cast<uint8_t>(WithType(static_cast<uint8_t>(t), [](auto k) { return LayoutLength(k); }));
    }
};
constexpr LayoutTable kLayouts;

int ValueLength(uint8_t type) { return kLayouts.length[type]; }

// Converts a value of a known type in place: the identifier's serial, then
// the type's own 16-bit numbers (question numbers counted from 1).
template <int T>
[[gnu::always_inline]] inline void ToHostAs(Type<T>, unsigned char* v) {
    using L = typename Layout<T>::type;
    ToHost16(v, kSerialOffset);
    if constexpr (T == TLV_TYPE_NORESULT) ToHost16(v, offsetof(L, Question), 1);
    if constexpr (T == TLV_TYPE_DEVSTATUS) ToHost16(v, offsetof(L, AnswerSeqNo));
    if constexpr (T == TLV_TYPE_TIMER) ToHost16(v, offsetof(L, Timer));
    if constexpr (T == TLV_TYPE_QIANGDA) ToHost16(v, offsetof(L, Time));
    if constexpr (T == TLV_TYPE_KSXUANJU || T == TLV_TYPE_KSXUANZE || T == TLV_TYPE_KSPF)
        ToHost16(v, offsetof(L, Question), 1);
    // remote control, vote, multiple selection, scoring: nothing more
}

// A record's entry in the answer memory. Plain words, so that building one
// in the frame walk stays in registers.
enum class Remember : uint32_t {
    No,         // states, key events, timers and unknown types
    Changes,    // a changed answer replaces the one remembered
    FirstOnly,  // a race counts once per keypad, whatever its time
};
struct AnswerKey {
    Remember kind;
    uint32_t key;
    uint32_t answer;
};

// The entry of a converted value.
template <int T>
[[gnu::always_inline]] inline AnswerKey KeyOf(Type<T>, const void* value) {
    if constexpr (T == TLV_TYPE_VOTE || T == TLV_TYPE_MSELECT || T == TLV_TYPE_PF || T == TLV_TYPE_QIANGDA ||
                  T == TLV_TYPE_KSXUANJU || T == TLV_TYPE_KSXUANZE || T == TLV_TYPE_KSPF) {
        const auto* v = static_cast<const typename Layout<T>::type*>(value);
        const uint16_t serial = v->DevID.serial;
        if constexpr (T == TLV_TYPE_VOTE) return {Remember::Changes, serial, v->Key};
        if constexpr (T == TLV_TYPE_MSELECT) return {Remember::Changes, serial, MaskOf(v->MultiSelValueBit)};
        if constexpr (T == TLV_TYPE_PF) return {Remember::Changes, serial, ScoreWord(v->Score)};
        if constexpr (T == TLV_TYPE_QIANGDA) return {Remember::FirstOnly, serial, 0};
        if constexpr (T == TLV_TYPE_KSXUANJU) return {Remember::Changes, ExamKey(serial, v->Question), v->Key};
        if constexpr (T == TLV_TYPE_KSXUANZE)
            return {Remember::Changes, ExamKey(serial, v->Question), MaskOf(v->MultiSelValueBit)};
        if constexpr (T == TLV_TYPE_KSPF) return {Remember::Changes, ExamKey(serial, v->Question), ScoreWord(v->Score)};
    } else {
        return {Remember::No, 0, 0};
    }
}

// Both fields of a record head are single bytes: nothing to convert.
void HeadToHost(TLVHEAD_*) {}

// The exported conversion: 1 for a known type (converted), 0 otherwise.
int ConvertValue(unsigned char type, void* value) {
    if (value == nullptr) return 0;
    return WithType(type, [value](auto t) {
        if constexpr (LayoutLength(decltype(t){}) == 0) {
            return 0;
        } else {
            ToHostAs(t, static_cast<unsigned char*>(value));
            return 1;
        }
    });
}

// The entry of a converted record.
AnswerKey RecordAnswerKey(const TLVHEAD_* head, const void* value) {
    return WithType(head->type, [value](auto t) { return KeyOf(t, value); });
}

// The walk's step for a record that holds its type's layout: converts it and
// tells its entry, with one look at the type.
[[gnu::always_inline]] inline AnswerKey ConvertRecord(TLVHEAD_* head) {
    auto* value = reinterpret_cast<unsigned char*>(head + 1);
    return WithType(head->type, [value](auto t) {
        if constexpr (LayoutLength(decltype(t){}) != 0) ToHostAs(t, value);
        return KeyOf(t, value);
    });
}

// 1: a first or changed answer (remembered), 0: a repeat. Called with the
// memory's lock held.
[[gnu::always_inline]] inline int JudgeAnswer(AnswerMemory& memory, const AnswerKey& k) {
    return memory.Judge(k.key, k.answer, k.kind == Remember::FirstOnly);
}

}  // namespace

int TLV_ValueLength(uint8_t type) { return ValueLength(type); }

void TLVHEAD_tolitter(TLVHEAD_* head) { HeadToHost(head); }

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
    return MaskOf(value->MultiSelValueBit);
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
    AnswerMemory oldOther;
    {
        std::lock_guard<std::mutex> guard(m_answerLock);
        old.swap(*m_answers);
        oldOther.swap(*m_otherSessionAnswers);
    }
    // The tables are freed outside the lock.
}

void DelvoInteraction::OpenSessionAndResults() {
    {
        std::lock_guard<std::mutex> guard(m_lastSessionLock);
        m_lastSessionBody.clear();
        m_haveLastSession = false;
    }
    m_lastPeer.store(0);
    m_lastHeardNs.store(0);
    m_sessionMode.store(SESSION_IDLE);
    m_wireSessionId.store(-1);
    ResetSessionModeSessionIds();
    m_tlvStore.InitTLVDb(1, m_tlvdb.load());
}

void DelvoInteraction::CloseResults() { m_tlvStore.CloseTLVDb(); }

namespace {

// One record of a walked frame, for what follows the walk.
struct Walked {
    TLVHEAD_* head;
    uint8_t verdict;  // 1 deliver, 0 a repeat
    uint8_t special;  // kPlain, or what needs more than a delivery
};
constexpr uint8_t kPlain = 0;
constexpr uint8_t kShort = 1;       // too short for its type: skipped, logged
constexpr uint8_t kExamChoice = 2;  // logged and filed as well

// Walks the records of a data frame body: every record that lies whole in
// the body and holds its type's layout is converted in place and, when it is
// an answer and `memory` is given, checked against it. Calls nothing but the
// memory, so that the caller may hold the memory's lock throughout. Returns
// the number of records written to `records`.
int WalkRecords(unsigned char* bytes, int bodyLength, AnswerMemory* memory, Walked* records) {
    const int count = bytes[1];
    int walked = 0;
    // A lone type byte at the very end has no length byte: the walk ends
    // before it as before the end of the body.
    int offset = 2;
    for (int i = 0; i < count && offset + static_cast<int>(sizeof(TLVHEAD_)) <= bodyLength; ++i) {
        auto* head = reinterpret_cast<TLVHEAD_*>(bytes + offset);
        HeadToHost(head);
        offset += head->length + static_cast<int>(sizeof(TLVHEAD_));
        // A record running past the body ends the walk.
        if (offset > bodyLength) break;
        if (head->length < ValueLength(head->type)) {
            records[walked++] = {head, 0, kShort};
            continue;
        }
        const AnswerKey key = ConvertRecord(head);
        const int verdict = memory != nullptr && key.kind != Remember::No ? JudgeAnswer(*memory, key) : 1;
        records[walked++] = {head, static_cast<uint8_t>(verdict),
                             head->type == TLV_TYPE_KSXUANZE ? kExamChoice : kPlain};
    }
    return walked;
}

}  // namespace

void DelvoInteraction::ON_DATA(uint32_t, int, const BPMessageHeader_* header, void* body) {
    const OwnerCallback cb(*this, NETGATE_CB_DATA);
    if (!cb) return;
    auto* bytes = static_cast<unsigned char*>(body);
    const unsigned short sessionId = bytes[0];

    // First the walk, converting and checking every record under one hold of
    // the answer memory's lock (nothing else is done under it).
    Walked records[255];
    int walked;
    const bool checked = m_revcheck.load() != 0;
    // A frame of another session than the one running (a gateway resending
    // what an earlier session's keypads answered) is checked apart: its
    // answers neither count as the running session's nor hide them.
    const int running = m_wireSessionId.load();
    const bool otherSession = running >= 0 && sessionId != running;
    if (checked) {
        std::lock_guard<std::mutex> guard(m_answerLock);
        walked =
            WalkRecords(bytes, header->BodyLen, otherSession ? m_otherSessionAnswers.get() : m_answers.get(), records);
    } else {
        walked = WalkRecords(bytes, header->BodyLen, nullptr, records);
    }

    // Then, in frame order and without that lock, the log lines, the filing
    // of exam choice answers and the deliveries. The exam choice rows of one
    // frame are filed together.
    const bool filing = m_tlvdb.load() != 0;
    if (filing) m_tlvStore.BeginFrame();
    for (const Walked* r = records; r != records + walked; ++r) {
        if (r->special != kPlain) [[unlikely]] {
            if (r->special == kShort) {
                WriteLog(1, LOG_Errorinfo, "错误", "TLV数据长度不够,已跳过: 类型0x%02X,长度%d<%d!", r->head->type,
                         r->head->length, ValueLength(r->head->type));
                continue;
            }
            AfterAnswerCheck(sessionId, r->head, r->head + 1, checked, r->verdict);
        }
        if (r->verdict != 0) cb.Call<NetgateDataCallback>(sessionId, r->head, r->head + 1);
    }
    // While more frames wait, the rows may go in with theirs (one transaction
    // for a burst); the last frame of the burst files them.
    if (filing) m_tlvStore.EndFrame(MoreFramesWaiting() ? 1 : 0);
}

int DelvoInteraction::ON_DATA_Rev_Check_OnTLVData(unsigned short sessionId, const TLVHEAD_* head, const void* value) {
    const AnswerKey key = RecordAnswerKey(head, value);
    if (key.kind == Remember::No) return 1;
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
