#pragma once

// The one export macro of libIPortLink.so: the library is built with hidden
// visibility, so only what carries this macro is part of its interface.
#define IPORTLINK_API __attribute__((visibility("default")))
