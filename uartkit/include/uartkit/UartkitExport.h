#pragma once

/* The one export macro of libuartkit.so: the library is built with hidden
   visibility, so only what carries this macro is part of its interface.
   Plain C, since the port list header that uses it compiles as C. */
#define UARTKIT_API __attribute__((visibility("default")))
