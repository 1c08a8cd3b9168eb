/*
 * Checks dotted IPv4 text in one left-to-right pass: read a group's digits, check its value, then
 * require a dot or the end.
 */
#include "dgramkit/IsValidIP.h"

int IsValidIP(const char* text) {
    if (text == nullptr) return 0;
    int groups = 0;
    const char* p = text;
    for (;;) {
        int digits = 0;
        int value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            if (++digits > 3) return 0;
            value = value * 10 + (*p - '0');
        }
        if (digits == 0 || value > 255 || (value == 0 && digits > 1)) return 0;
        ++groups;
        if (*p == '\0') return groups == 4 ? 1 : 0;
        if (*p != '.' || groups == 4) return 0;
        ++p;
    }
}
