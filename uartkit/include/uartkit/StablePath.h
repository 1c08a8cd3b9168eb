#pragma once

// The stable name of a serial device: the link in /dev/serial/by-id that udev
// makes for a USB serial adapter (named after its vendor, model and serial
// number) keeps naming the same adapter when it is unplugged and plugged in
// again, whatever ttyUSBn number the kernel gives it the next time.

#include <string>

#include "uartkit/UartkitExport.h"

namespace uartkit {

inline constexpr char kSerialByIdFolder[] = "/dev/serial/by-id";

// A link in `byIdFolder` that leads to the same character device as
// `devicePath` (same device number, after following every link), the first in
// name order; `devicePath` itself when there is none, when it is no character
// device or when the folder cannot be read. A `devicePath` that already lies in
// the folder is returned as it is.
UARTKIT_API std::string StableSerialPath(const std::string& devicePath,
                                         const std::string& byIdFolder = kSerialByIdFolder);

}  // namespace uartkit
