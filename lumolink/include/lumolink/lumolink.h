/*
 * lumolink: the presentation-host client.
 *
 * Two client kinds exchange framed packets with a presentation host over TCP:
 *   Vento_  packets with a JSON text part and a binary part (pictures);
 *   Lumo_   packets with one data part, and a file download by FTP.
 *
 * Handles: Vento_Create and Lumo_Create return a non-zero handle (uintptr_t;
 * print it with PRIuPTR). Every export looks the handle up among the live
 * clients first: a null, destroyed or made-up handle is refused (0, -1 for
 * a send, or nothing done) and never dereferenced. Handles are not reused within a
 * process.
 *
 * Threads: a client belongs to the thread that created it. Received packets
 * and connection-loss notices are delivered on that thread, from its message
 * loop (see Lumo_PumpMessages), never on the socket's receive thread.
 * Pointers handed to a packet callback are valid only during the call.
 */
#ifndef LUMOLINK_LUMOLINK_H
#define LUMOLINK_LUMOLINK_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define LUMOLINK_API __attribute__((visibility("default")))
#else
#define LUMOLINK_API
#endif

#ifdef __cplusplus
#define LUMOLINK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define LUMOLINK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* The 64-byte packet header; every field little-endian on the wire. */
#pragma pack(push, 1)
typedef struct LumoPacketHeader_ {
    uint32_t magic;       /* 0xFE4255EF: bytes EF 55 42 FE */
    uint32_t version;     /* 1 */
    uint32_t packetId;    /* the sender's caller's identifier */
    uint32_t localAddr;   /* the sender's local address */
    uint32_t groupMark;   /* a sub-packet's mark equals its main packet's */
    uint32_t totalLength; /* payload length of the whole packet */
    uint16_t subNumber;   /* 0 = main packet, then 1, 2, ... (low byte significant) */
    uint16_t command;
    uint32_t commandValue;
    uint32_t jsonLength;    /* JSON part length */
    uint32_t binaryLength;  /* binary part length */
    uint32_t payloadLength; /* payload bytes carried by this (sub-)packet */
    uint8_t reserved[12];
    uint32_t payloadCheck; /* 0 */
    uint32_t headerCheck;  /* 0 */
} LumoPacketHeader_;
#pragma pack(pop)
LUMOLINK_STATIC_ASSERT(sizeof(LumoPacketHeader_) == 64, "the packet header is 64 bytes");

#define LUMO_PACKET_MAGIC 0xFE4255EFu
/* Size of the block that precedes a picture's data in its binary part. */
#define LUMO_PICTURE_BLOCK_SIZE 21

/* Packet callbacks. A part is null when its length is 0. */
typedef void (*VentoPackProc)(uintptr_t handle, uint32_t localAddr, uint16_t command, uint32_t commandValue,
                              const char* json, uint32_t jsonLength, const unsigned char* binary,
                              uint32_t binaryLength);
typedef void (*LumoPackProc)(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t version,
                             uint32_t localAddr, const unsigned char* data, uint32_t length);

/* Clients. */
LUMOLINK_API uintptr_t Vento_Create(void);
LUMOLINK_API uintptr_t Lumo_Create(void);
LUMOLINK_API void Vento_Destory(uintptr_t handle);
LUMOLINK_API void Lumo_Destory(uintptr_t handle);

/* 1 when connected within timeoutMs, else 0. */
LUMOLINK_API int Vento_Connect(uintptr_t handle, const char* host, unsigned short port, int timeoutMs);
LUMOLINK_API int Lumo_Connect(uintptr_t handle, const char* host, unsigned short port, int timeoutMs);
LUMOLINK_API void Vento_Disconn(uintptr_t handle);
LUMOLINK_API void Lumo_Disconn(uintptr_t handle);
LUMOLINK_API int Vento_Isconn(uintptr_t handle);
LUMOLINK_API int Lumo_Isconn(uintptr_t handle);

/* Sends: 0 when every byte was sent; -1 when not connected (or the handle is
 * not a live client); otherwise the errno of the failed wait or send
 * (ETIMEDOUT 110 for a stalled peer, EPIPE 32 or ECONNRESET 104 for a lost
 * connection). */
LUMOLINK_API int Vento_SendPackJson(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId,
                                    const void* data, uint32_t length);
LUMOLINK_API int Vento_SendPackJsonstr(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId,
                                       const char* text);
LUMOLINK_API int Vento_SendPackBmp(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId,
                                   const unsigned char* block21, const void* data, uint32_t length);
LUMOLINK_API int Vento_Send(uintptr_t handle, const void* bytes, uint32_t length);
LUMOLINK_API int Lumo_SendPack(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId,
                               const void* data, uint32_t length);
LUMOLINK_API int Lumo_SendPackstr(uintptr_t handle, uint16_t command, uint32_t commandValue, uint32_t packetId,
                                  const char* text);

/* Callbacks and connection-loss notices. The window is a winq window handle
 * (HWND); on connection loss the registered message is posted to it with
 * wParam = the client's handle and lParam = the receive loop's last result. */
LUMOLINK_API VentoPackProc Vento_SetPackProc(uintptr_t handle, VentoPackProc proc);
LUMOLINK_API LumoPackProc Lumo_SetPackProc(uintptr_t handle, LumoPackProc proc);
LUMOLINK_API uintptr_t Vento_RegisterMsgEventWnd(uintptr_t handle, uintptr_t window);
LUMOLINK_API uintptr_t Lumo_RegisterMsgEventWnd(uintptr_t handle, uintptr_t window);
LUMOLINK_API void Vento_RegisterMsgEvent(uintptr_t handle, int kind, unsigned int message);
LUMOLINK_API void Lumo_RegisterMsgEvent(uintptr_t handle, int kind, unsigned int message);

/* Local address placed in every sent header. Vento_: byte 3 = a, byte 2 = b;
 * Lumo_: byte 2 = a, byte 3 = b; the low 16 bits = c. Return the handle. */
LUMOLINK_API uintptr_t Vento_SetLocaladrr(uintptr_t handle, unsigned char a, unsigned char b, unsigned short c);
LUMOLINK_API uintptr_t Lumo_SetLocaladrr(uintptr_t handle, unsigned char a, unsigned char b, unsigned short c);
LUMOLINK_API uint32_t Vento_GetLocaladdr(uintptr_t handle);

/* The calling thread's message loop for hosts that run none of their own:
 * waits up to waitMs for a message when none is waiting, then runs every
 * message waiting for this thread (packet callbacks, connection-loss
 * notices). Returns the number of messages run. */
LUMOLINK_API int Lumo_PumpMessages(int waitMs);

/* FTP download of remoteFile from host:port into localPath: 0 success,
 * 1 connection or log-on failure, 2 transfer failure. */
LUMOLINK_API int Lumo_DownFileft(const char* host, unsigned short port, const char* localPath, const char* remoteFile);
/* As Lumo_DownFileft, and copies the client's last-error text (UTF-8, empty
 * on success) into errorText: at most size - 1 bytes, cut at a character
 * boundary, NUL-terminated. errorText may be null when size is 0. */
LUMOLINK_API int Lumo_DownFileftEx(const char* host, unsigned short port, const char* localPath, const char* remoteFile,
                                   char* errorText, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* LUMOLINK_LUMOLINK_H */
