#pragma once

// The one export macro of libdgramkit.so: the library is built with hidden
// visibility, so only what carries this macro is part of its interface.
#define DGRAMKIT_API __attribute__((visibility("default")))
