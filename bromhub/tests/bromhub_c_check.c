/* Compiled as C11 with -Wall -Wextra -Werror -pedantic: the header stays
 * valid C, and a C host calls the exports as declared. Exits 0 when the calls
 * without a gateway answer as documented. */
#include <inttypes.h>
#include <stdio.h>

#include "bromhub/bromhub.h"

static void on_result(uintptr_t server, unsigned short sessionId, unsigned char tlvType, const void* record16) {
    const BromResultRecord_* r = (const BromResultRecord_*)record16;
    printf("%" PRIuPTR " %u %u %u\n", server, (unsigned)sessionId, (unsigned)tlvType, (unsigned)r->Vote.Key);
}

int main(void) {
    const unsigned char flags[4] = {1, 0, 0, 1};
    BromHardwareInfo_ hw;
    TeshDevID_ id;
    int failures = 0;
    uintptr_t server = CreateBromServer(7u);
    if (server == 0 || GetBromServerUserData(server) != 7u) ++failures;
    Registercallback(server, BROM_CB_RESULT, (BromCallback)on_result);
    /* Not open: nothing can be sent. */
    if (SndSetSessionVote(server, 1, 0, 4, flags) != 0) ++failures;
    if (GetBromHardwareInfo(server, &id, &hw) != 0) ++failures;
    BromSetLogOutMask(BromGetLogOutMask());
    if (DestoryBromServer(server) != 1) ++failures;
    if (DestoryBromServer(server) != 0) ++failures;
    printf("bromhub_c_check: %d failures\n", failures);
    return failures == 0 ? 0 : 1;
}
