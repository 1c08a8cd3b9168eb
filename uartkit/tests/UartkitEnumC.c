/* The port list header compiles as C and its functions link from C. */

#include <stddef.h>

#include "uartkit/UartkitEnum.h"

/* Counts the ports that EnumUartkit lists whose record ends in a zero and
   whose number is positive; -1 when the list cannot be had. */
int UartkitCountFromC(void) {
    UartkitEnumList* list = EnumUartkit();
    if (list == NULL) return -1;
    int good = 0;
    const int count = GetSearialComCount(list);
    for (int i = 0; i < count; ++i) {
        UartkitPortInfo info;
        if (GetComPortInfo(list, i, &info) && info.name[UARTKIT_PORT_NAME_SIZE - 1] == '\0' && info.port > 0) ++good;
    }
    CloseEnum(list);
    return good == count ? count : -2;
}
