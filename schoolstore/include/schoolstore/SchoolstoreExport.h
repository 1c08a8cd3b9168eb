#pragma once

// The one export macro of libschoolstore.so: the library is built with hidden
// visibility, so only what carries this macro is part of its interface.
#define SCHOOLSTORE_API __attribute__((visibility("default")))
