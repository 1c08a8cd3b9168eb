/*
 * Turns one of the engine's typed result values into the host's fixed record. The type picks the
 * layout length that the value must reach. After that, every type's device identifier is copied
 * from the start of the value, and a switch reads that type's fields at fixed offsets into the
 * zeroed output. Scores are read through the engine's own score routine.
 */
#include "ResultRecord.h"

#include <cstring>

#include "delvocore/TLVData.h"

namespace bromhub {
namespace {

// Copies the two bytes instead of casting the pointer, so odd offsets such as 9 read without an
// aligned load. The number keeps the byte order the value already holds.
uint16_t U16At(const uint8_t* v, int offset) {
    uint16_t n;
    std::memcpy(&n, v + offset, sizeof n);
    return n;
}

// Key numbers above 8 reach the host as 0.
uint8_t KeyOrZero(uint8_t key) { return key <= 8 ? key : 0; }

float ScoreOf(const uint8_t* v) {
    TLV_PFRESULT_VALUE_ pf;
    std::memcpy(&pf, v, sizeof pf);
    return GetPingfenResulScore(&pf);
}

}  // namespace

int BromResultValueLength(uint8_t type) {
    switch (type) {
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

bool FillBromResultRecord(uint8_t type, const void* value, int length, BromResultRecord_* out) {
    std::memset(out, 0, sizeof *out);
    const int needed = BromResultValueLength(type);
    // The length check covers every fixed offset read below, so no case reads past `length`.
    if (needed == 0 || value == nullptr || length < needed) return false;
    const auto* v = static_cast<const uint8_t*>(value);
    std::memcpy(&out->DevID, v, sizeof(TeshDevID_));
    switch (type) {
        case TLV_TYPE_DEVSTATUS:
            // The low 7 bits scale by 0.04, and bit 7 is the charging flag. For example, a byte of
            // 0x9E gives 30 × 0.04 = 1.2 with charging 1.
            out->DevStatus.Voltage = static_cast<float>(v[7] & 0x7F) * 0.04f;
            out->DevStatus.Charging = static_cast<uint8_t>(v[7] >> 7);
            out->DevStatus.Signal = v[8];
            out->DevStatus.AnswerSeqNo = U16At(v, 9);
            break;
        case TLV_TYPE_REMOTECTRL:
            out->RemoteCtrl.CtrlSeqNo = v[6];
            out->RemoteCtrl.CtrlKey = v[7];
            break;
        case TLV_TYPE_TIMER: out->Timer.Timer = U16At(v, 6); break;
        case TLV_TYPE_VOTE: out->Vote.Key = KeyOrZero(v[6]); break;
        case TLV_TYPE_MSELECT: out->MSelect.Options = v[6]; break;
        case TLV_TYPE_PF: out->PF.Score = ScoreOf(v); break;
        case TLV_TYPE_QIANGDA: out->Qiangda.Time = U16At(v, 6); break;
        case TLV_TYPE_KSXUANJU:
            out->KSxuanju.Key = KeyOrZero(v[6]);
            out->KSxuanju.Question = U16At(v, 7);
            break;
        case TLV_TYPE_KSXUANZE:
            out->KSxuanze.Options = v[6];
            out->KSxuanze.Question = U16At(v, 8);
            break;
        case TLV_TYPE_KSPF:
            out->KSPF.Score = ScoreOf(v);
            out->KSPF.Question = U16At(v, 10);
            break;
        default: return false;
    }
    return true;
}

}  // namespace bromhub
