#pragma once

// Port numbers and device paths on Linux.
//
// A port number n (the n of COMn) names a device by one fixed rule:
//
//   COM1   .. COM100   /dev/ttyS0   .. /dev/ttyS99     (built-in UARTs, n - 1)
//   COM101 .. COM200   /dev/ttyUSB0 .. /dev/ttyUSB99   (USB serial converters, n - 101)
//   COM201 .. COM300   /dev/ttyACM0 .. /dev/ttyACM99   (USB CDC-ACM modems and gadgets, n - 201)
//
// Other numbers have no device of their own. Section "SERIAL" of
// <folder of the executable>/bromini/Open.ini maps any number to any path,
// one key "COMn" (letter case ignored) per number, and wins over the rule:
//
//   [SERIAL]
//   COM3=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0
//   COM9=/dev/pts/4
//
// A by-id link names the same converter whatever order the kernel found it in,
// which the ttyUSBn numbers do not promise.

#include <string>
#include <vector>

#include "uartkit/UartkitEnum.h"
#include "uartkit/UartkitExport.h"

namespace uartkit {

// Numbering of the rule above.
inline constexpr int kComPerFamily = 100;
inline constexpr int kComFirstUsb = 101;
inline constexpr int kComFirstAcm = 201;

// One "COMn=path" line of section "SERIAL".
struct PortMapEntry {
    int port;
    std::string path;
};

// The device path of `port` by the rule, below `devRoot`; empty when the rule
// gives the number no device.
UARTKIT_API std::string DefaultPortPath(int port, const std::string& devRoot = "/dev");

// The number that the rule gives the device named `deviceName` ("ttyUSB0"
// -> 101); 0 when it gives it none.
UARTKIT_API int DefaultPortNumber(const std::string& deviceName);

// <folder of the executable>/bromini/Open.ini.
UARTKIT_API std::string DefaultConfigPath();

// The entries of section "SERIAL" of the INI file at `iniPath`, by number,
// each number once; keys that are not "COMn" with n of 1 or more, and empty
// paths, are left out. A missing file gives none.
UARTKIT_API std::vector<PortMapEntry> ReadPortMap(const std::string& iniPath);

// The path that `port` opens: its "SERIAL" entry in `iniPath`, otherwise the
// rule's path below `devRoot`; empty when neither names one.
UARTKIT_API std::string ResolvePortPath(int port, const std::string& iniPath, const std::string& devRoot = "/dev");

// The number that opens the device at `path` (any link to it, such as a
// /dev/serial/by-id name): a "SERIAL" entry of `iniPath` that leads to the same
// file, otherwise the rule's number when that number is not given to another
// path. 0 when no number opens it, or when `path` does not exist.
UARTKIT_API int PortNumberOfPath(const std::string& path, const std::string& iniPath,
                                 const std::string& devRoot = "/dev");

// The port number in a display name: the decimal value after the first
// "(COM". -1 when the name holds no "(COM" or starts with it; 0 when no
// positive number follows it (or one too large for an int).
UARTKIT_API int ParseComNumber(const char* name);

// A display name: "<description> - <path> (COM<port>)", or "<path> (COM<port>)"
// without a description. Kept to UARTKIT_PORT_NAME_SIZE - 1 bytes by cutting
// the description and path (at a character boundary), never the "(COMn)" end;
// control characters and invalid UTF-8 become '?', and a "(COM" inside the
// description or path becomes "[COM", so the name parses back to `port`.
UARTKIT_API std::string BuildPortName(const std::string& description, const std::string& path, int port);

// Where EnumUartkitAt looks. EnumUartkit uses the defaults.
struct EnumRoots {
    std::string sys = "/sys";        // sysfs: class/tty/<name>/{device,dev,type}
    std::string dev = "/dev";        // device nodes, and the paths shown
    std::string udev = "/run/udev";  // udev database: data/c<major>:<minor>
    std::string ini;                 // Open.ini; empty = DefaultConfigPath()
};

// EnumUartkit below other roots. Lists every tty with a device behind it
// (serial-core ports only when their "type" is not 0, i.e. a UART answered),
// numbered by its "SERIAL" entry (the lowest one whose path leads to the
// device) or else by the rule unless an entry gives that number to another
// path; a device left without a number is not listed. Entries of "SERIAL"
// whose path is a character device that no listed device matches (a
// pseudo-terminal, say) are listed as "Open.ini - <path> (COMn)".
UARTKIT_API UartkitEnumList* EnumUartkitAt(const EnumRoots& roots);

}  // namespace uartkit
