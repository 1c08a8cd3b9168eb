#pragma once

// The one export macro of libsockwait.so: the library is built with hidden
// visibility, so only what carries this macro is part of its interface.
#define SOCKWAIT_API __attribute__((visibility("default")))
