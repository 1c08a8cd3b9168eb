/* Compiled as C11 with -Wall -Wextra -Werror -pedantic: the header stays
 * valid C, and a C host can call the exports as declared. */
#include <inttypes.h>
#include <stdio.h>

#include "bromhub/bromhub.h"

static void on_result(uintptr_t server, unsigned short sessionId, unsigned char tlvType, const void* record16) {
    const BromResultRecord_* r = (const BromResultRecord_*)record16;
    printf("%" PRIuPTR " %u %u %u\n", server, (unsigned)sessionId, (unsigned)tlvType, (unsigned)r->Vote.Key);
}

int bromhub_c_check(void);

int bromhub_c_check(void) {
    const unsigned char flags[4] = {1, 0, 0, 1};
    BromHardwareInfo_ hw;
    TeshDevID_ id;
    uintptr_t server = CreateBromServer(7u);
    Registercallback(server, BROM_CB_RESULT, (BromCallback)on_result);
    (void)SndSetSessionVote(server, 1, 0, 4, flags);
    (void)GetBromHardwareInfo(server, &id, &hw);
    BromSetLogOutMask(BromGetLogOutMask());
    return DestoryBromServer(server);
}
