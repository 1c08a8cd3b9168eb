#pragma once

/* The list of serial ports present on this machine, for a port picker.

   Each record holds a display name and the port number that opens the device
   (CSerial::Open, SerialEx::macOpen). The name is built from what sysfs and
   the udev database know of the device (vendor and model where known), its
   device path and, always last, "(COMn)" with that number, for example
       "FTDI FT232R USB UART - /dev/ttyUSB0 (COM101)"
   so a name can be parsed back: the number is the decimal value after the
   first "(COM", which never stands at the very start.

   Which number a device gets is described in uartkit/PortNames.h.

   This header compiles as C. The functions may be called from any thread;
   one list may be read from several threads at once but is released once. */

#include <stdint.h>

#include "uartkit/UartkitExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes of UartkitPortInfo::name, with the terminating zero. */
#define UARTKIT_PORT_NAME_SIZE 256

/* One port: filled by GetComPortInfo into memory the caller provides. */
typedef struct UartkitPortInfo {
    char name[UARTKIT_PORT_NAME_SIZE]; /* UTF-8, always zero-terminated (at most 255 bytes kept) */
    int32_t port;                      /* the n of COMn, 1 or more */
} UartkitPortInfo;

/* A list built by EnumUartkit; opaque. */
typedef struct UartkitEnumList UartkitEnumList;

/* Builds the list of ports present now, ordered by port number. Null when
   the system's device list (/sys/class/tty) cannot be read. An empty list is
   not null. Release it with CloseEnum. */
UARTKIT_API UartkitEnumList* EnumUartkit(void);

/* Number of records; 0 for a null list. */
UARTKIT_API int GetSearialComCount(const UartkitEnumList* list);

/* Index 0 to count - 1: copies the record into *info and returns 1.
   Otherwise (also for a null list or info) returns 0 and leaves *info as it was. */
UARTKIT_API int GetComPortInfo(const UartkitEnumList* list, int index, UartkitPortInfo* info);

/* Releases the list; a null list is ignored. */
UARTKIT_API void CloseEnum(UartkitEnumList* list);

#ifdef __cplusplus
}
#endif
