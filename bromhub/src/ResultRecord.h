#pragma once

// The 16-byte result record that callback 5 hands the host, made from one of
// the engine's converted result records (serial and 16-bit numbers in host
// order, question numbers from 1).

#include <cstdint>

#include "bromhub/bromhub.h"

namespace bromhub {

// Fills `out` from the value of a record of `type` (`length` bytes at
// `value`). Returns false, leaving `out` all zeros, for a type the host is not
// given (the no-result record 0x00 and every unknown type) and for a value
// shorter than the type's layout. Bytes the type's layout does not name are 0.
bool FillBromResultRecord(uint8_t type, const void* value, int length, BromResultRecord_* out);

// The value length that FillBromResultRecord needs for `type`; 0 for a type
// the host is not given.
int BromResultValueLength(uint8_t type);

}  // namespace bromhub
