// The Vento_ and Lumo_ packet exports.
#include "lumolink/lumolink.h"
