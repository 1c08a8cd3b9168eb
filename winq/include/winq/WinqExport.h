#pragma once

// The one export macro of libwinq.so: the library is built with hidden
// visibility, so only what carries this macro is part of its interface.
#define WINQ_API __attribute__((visibility("default")))
