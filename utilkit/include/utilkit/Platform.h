#pragma once

// Small helpers over the platform: folders of modules, directories, message
// boxes, a dated line writer, GUID text and message pumping.

#include <string>

#include "utilkit/UtilkitExport.h"

// The folder of a loaded module's file, symbolic links resolved, without a
// trailing '/' ("/" for the root folder). A module is named by any address
// inside it: a function or a global object of the executable or of a shared
// library (a dlopen() handle is not such an address). Null names the
// executable, whose file is /proc/self/exe. Returns "" when the address is
// in no module or the file cannot be found.
UTILKIT_API std::string GetModulePath(const void* module = nullptr);
