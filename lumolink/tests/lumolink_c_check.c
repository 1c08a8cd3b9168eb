/* The public header as a C program sees it. */
#include <lumolink/lumolink.h>
#include <stddef.h>

_Static_assert(offsetof(LumoPacketHeader_, subNumber) == 24, "sub-packet number at 24");
_Static_assert(offsetof(LumoPacketHeader_, payloadLength) == 40, "payload length at 40");
_Static_assert(offsetof(LumoPacketHeader_, headerCheck) == 60, "header check at 60");

int lumolink_c_check(void) {
    uintptr_t h = Lumo_Create();
    int r = Lumo_Isconn(h);
    Lumo_Destory(h);
    return r;
}
