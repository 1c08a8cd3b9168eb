#pragma once

// The one export macro of libdelvocore.so: the library is built with hidden
// visibility, so only what carries this macro is part of its interface.
#define DELVOCORE_API __attribute__((visibility("default")))
