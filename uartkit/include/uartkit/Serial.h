#pragma once

// One serial port: open with fixed line settings (8 data bits, no parity, one
// stop bit, raw bytes), timed writes, reads of what is queued.
//
// The port is a tty opened non-blocking; waits are poll() calls. It is taken
// exclusively: TIOCEXCL makes further opens of the tty fail with EBUSY (root
// is exempt from that), and an flock() lock, which binds root too, makes a
// second CSerial (in this or another program) fail with EBUSY as well.
//
// Error texts keep errno where the platform code would stand, e.g.
// "CreateFile  Error = 2||串口号是7" for a missing device (ENOENT = 2),
// 13 (EACCES) for a user outside the "dialout" group, 16 (EBUSY) for a port
// that another program holds.
//
// Not thread-safe by itself: the owner serialises Open, Close and SendData
// (SerialEx does); ReadDataWaiting and ReadData may run on another thread
// while SendData runs.

#include <atomic>
#include <string>

#include "uartkit/UartkitExport.h"

class UARTKIT_API CSerial {
public:
    // The limit of SendData, in ms.
    static constexpr int kSendLimitMs = 1000;

    CSerial();
    // Closes the port if it is still open.
    virtual ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    // Opens port `port` (the path comes from section "SERIAL" of the INI file
    // set by SetConfigPath, else from the numbering rule of uartkit/PortNames.h)
    // at `baudRate` bits per second. A write may take at most
    // writeMultiplier ms per byte plus writeConstant ms (both 0: no such
    // limit). 1 = open (also when it already was), 0 = failed, with the error
    // text set.
    int Open(int port, int baudRate, int writeMultiplier, int writeConstant);
    // The same for a device path; `port` is only quoted in the error text.
    int OpenPath(const char* path, int port, int baudRate, int writeMultiplier, int writeConstant);
    // Always 1.
    int Close();

    // Bytes written within kSendLimitMs (fewer, or 0, when the port would not
    // take them in time); 0 when closed.
    int SendData(const void* data, int count);
    // Bytes in the input queue; 0 when closed.
    int ReadDataWaiting();
    // Reads min(queued, maximum) bytes; 0 when closed, when nothing is
    // queued or on a read error. `limitMs` is kept for the interface: queued
    // bytes are there at once.
    int ReadData(void* buffer, int maximum, int limitMs);

    int IsOpened() const { return m_opened.load(std::memory_order_acquire); }
    const char* GetErrorInfo() const { return m_errorInfo.c_str(); }
    void ClearErrorInfo() { m_errorInfo.clear(); }

    // The INI file whose section "SERIAL" Open consults; empty (the default)
    // means <folder of the executable>/bromini/Open.ini.
    void SetConfigPath(const std::string& iniPath) { m_configPath = iniPath; }
    // The path Open would open for `port`; empty when none.
    std::string PortPath(int port) const;

protected:
    // Writes all `count` bytes unless `limitMs` runs out first; on time-out
    // what the tty still holds for output is discarded (tcflush). Returns the
    // bytes the tty took; 0 when the first write fails.
    int WriteCommBytes(const void* data, int count, int limitMs);
    // One byte within 1,000 ms: 1 when written, else 0.
    int WriteCommByte(unsigned char byte);

private:
    friend class SerialEx;  // its receive thread reads from a duplicate of m_fd

    int Fail(const char* format, int error, int port = 0);

    int m_fd = -1;
    std::atomic<int> m_opened{0};
    std::string m_errorInfo;
    std::string m_configPath;
    int m_writeMultiplier = 0;
    int m_writeConstant = 0;
};
