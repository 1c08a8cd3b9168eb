// Lumo_DownFileft.
#include "lumolink/lumolink.h"
