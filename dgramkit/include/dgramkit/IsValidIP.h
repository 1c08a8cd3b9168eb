#pragma once

#include "dgramkit/DgramkitExport.h"

// 1 when `text` is a dotted IPv4 address, else 0 (also for null): exactly four
// groups of 1 to 3 decimal digits separated by single dots, nothing else; each
// group below 256; a group whose value is 0 written as the single digit 0 ("00"
// and "000" are refused, while leading zeros before a non-zero value, as in
// "01" or "007", are accepted).
DGRAMKIT_API int IsValidIP(const char* text);
