#pragma once

// The process-wide log: one file, one line (or block of lines, for memory
// dumps) per record, each with a local time stamp and a title, written only
// when the record's kind is in the output mask. A host may register a sink
// that also receives every record whose caller asks for it ("notify").

#include <cstdint>
#include <string>

#include "iportlink/IPortLinkExport.h"

namespace CLog {

// Record kinds; a call passes one or an OR of several.
enum LogMask : uint32_t {
    LOG_bin = 0x001,             // raw frames sent and received (hex dumps)
    LOG_binerror = 0x002,        // frames rejected by the parser (hex dumps)
    LOG_TLVPack = 0x004,         // result records received
    LOG_HEART = 0x008,           // heartbeat traffic
    LOG_general = 0x010,         // general progress
    LOG_NetgateResult = 0x020,   // gateway replies and their results
    LOG_PaserbufSize = 0x040,    // sizes of received data and parser buffers
    LOG_Errorinfo = 0x080,       // errors
    LOG_DoTlvWorkCount = 0x100,  // counts of processed result records
};

// Receives a record: `text` is `length` bytes and not always zero-terminated.
// Called on the writing thread, outside the log lock, possibly from several
// threads at once.
using LogSink = void (*)(void* user, const char* text, int length);

// Opens <directory>/<fileName> for appending (a file of 10 MiB or more is
// first renamed to <directory>/<YYYYmmddHHMMSS>_<fileName>; should the rename
// fail, the file is appended to as it is); does nothing while the log is open.
// A missing directory is created, one level; a directory longer than
// PATH_MAX - 1 characters is refused as not creatable (ENAMETOOLONG).
// Failures are shown through the message handler and leave the log closed.
IPORTLINK_API void AfxInitLog(const char* directory, const char* fileName);
IPORTLINK_API void AfxUnInitLog();
IPORTLINK_API void SetLogOut(void* user, LogSink sink);

IPORTLINK_API void SetLogOutMask(uint32_t mask);
IPORTLINK_API void AddLogOutMask(LogMask mask);
IPORTLINK_API void DelLogOutMask(LogMask mask);
IPORTLINK_API uint32_t GetLogOutMask();

// Each record is one write to the file under the log lock, so it is in the
// file when the call returns and never mixed with another. Records longer
// than their block (4,096 bytes for WriteLog and DumpMem, and for a Writestr
// record too big for the pool) are cut at the block's end, after the last
// whole character or dumped byte, and still end with CR LF. A record the file
// does not take (full disk, file size limit) is lost without a message; when
// only part of it went out, the next record starts with CR LF so that it
// still has a line of its own.
IPORTLINK_API void Writestr(int notify, uint32_t mask, const char* title, const char* text);
IPORTLINK_API void Writestring(int notify, uint32_t mask, const char* title, const std::string& text);
IPORTLINK_API void WriteLog(int notify, uint32_t mask, const char* title, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
IPORTLINK_API void DumpMem(int notify, uint32_t mask, const char* title, const void* bytes, int count);
IPORTLINK_API void TRACE_BUF(const char* title, const void* bytes, int count);
IPORTLINK_API void TRACE_BUF_DLG(const char* title, const void* bytes, int count);

// The delivery queue that AfxInitLog creates, bound to the thread that called
// it, and AfxUnInitLog destroys. PostLogRecord queues a record block from any
// thread and always takes the block over (it is freed at once when no queue
// exists; the result is then 0). PumpLogRecords, on the queue's thread only,
// hands each waiting record to the sink, frees it and returns how many it
// took (0 on any other thread). Records still queued at AfxUnInitLog are freed
// without reaching the sink.
IPORTLINK_API int PostLogRecord(char* block);
IPORTLINK_API int PumpLogRecords();

}  // namespace CLog
