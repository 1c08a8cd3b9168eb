// Turns an engine result record of any type and length into the host's
// 16-byte record (callback 5) and checks what comes out: a record only for
// the host's types and a value at least as long as the type's layout, the
// keypad's identifier first, the bytes no layout names zero, keys and option
// masks in their ranges. The value is copied to a buffer of its exact size,
// so that AddressSanitizer sees any read past it.
//
// Input: byte 0 the record type, the rest the value.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ResultRecord.h"
#include "delvocore/TLVData.h"

#define FUZZ_CHECK(cond)                                                                                        \
    do {                                                                                                        \
        if (!(cond)) {                                                                                          \
            std::fprintf(stderr, "fuzz_bromhub_record: check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                                                   \
        }                                                                                                       \
    } while (0)

namespace {

// Bytes from `from` on are 0.
bool ZeroFrom(const BromResultRecord_& r, size_t from) {
    for (size_t i = from; i < sizeof r.Bytes; ++i)
        if (r.Bytes[i] != 0) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t type = data[0];
    const std::vector<uint8_t> value(data + 1, data + size);
    const int length = static_cast<int>(value.size());
    BromResultRecord_ record;
    std::memset(&record, 0xA5, sizeof record);
    const bool passed = bromhub::FillBromResultRecord(type, value.empty() ? nullptr : value.data(), length, &record);

    const int needed = bromhub::BromResultValueLength(type);
    FUZZ_CHECK(passed == (needed != 0 && length >= needed));
    if (!passed) {
        FUZZ_CHECK(ZeroFrom(record, 0));
        return 0;
    }
    FUZZ_CHECK(std::memcmp(record.Bytes, value.data(), sizeof(TeshDevID_)) == 0);
    switch (type) {
        case TLV_TYPE_DEVSTATUS:
            FUZZ_CHECK(record.DevStatus.Voltage >= 0.0f && record.DevStatus.Voltage <= 127 * 0.04f + 0.001f);
            FUZZ_CHECK(record.DevStatus.Charging <= 1);
            FUZZ_CHECK(ZeroFrom(record, 14));
            break;
        case TLV_TYPE_REMOTECTRL: FUZZ_CHECK(ZeroFrom(record, 8)); break;
        case TLV_TYPE_TIMER:
        case TLV_TYPE_QIANGDA: FUZZ_CHECK(ZeroFrom(record, 8)); break;
        case TLV_TYPE_VOTE:
            FUZZ_CHECK(record.Vote.Key <= 8);
            FUZZ_CHECK(ZeroFrom(record, 7));
            break;
        case TLV_TYPE_MSELECT:
            FUZZ_CHECK(record.MSelect.Options <= 0xFF);
            FUZZ_CHECK(ZeroFrom(record, 10));
            break;
        case TLV_TYPE_PF: FUZZ_CHECK(ZeroFrom(record, 10)); break;
        case TLV_TYPE_KSXUANJU:
            FUZZ_CHECK(record.KSxuanju.Key <= 8);
            FUZZ_CHECK(ZeroFrom(record, 9));
            break;
        case TLV_TYPE_KSXUANZE:
            FUZZ_CHECK(record.KSxuanze.Options <= 0xFF);
            FUZZ_CHECK(ZeroFrom(record, 12));
            break;
        case TLV_TYPE_KSPF: FUZZ_CHECK(ZeroFrom(record, 12)); break;
        default: FUZZ_CHECK(false);
    }
    return 0;
}
