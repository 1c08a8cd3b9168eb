#pragma once

// The serial transport: IPortLink over a CSerial, with a receive thread that
// hands every chunk of received bytes (at most kPortLinkMaxChunk) to the
// owner's callback.
//
// Receive thread: waits 100 ms after the start, then, until macClose, waits
// for input, asks the tty how many bytes are queued and reads that many (at
// most 2,048, at least 1), and calls the callback with event 100. A read
// error (the device was unplugged, a pseudo-terminal's other end closed: both
// count as EIO) is logged, shown through the message handler and reported
// with event 1 (port = port number, parameter = errno); the thread then ends
// and the port stays open until macClose.
//
// macClose stops and joins the thread (waiting at most 5,000 ms; a thread
// stuck in the callback longer is let go and ends by itself later, without
// touching this object again). A let-go thread starts no further call of the
// callback once macClose has begun; WaitLetGo waits for the call it is still
// in, so that an owner can outlive it. The callback must not call macClose; if
// it does, the thread is let go in the same way instead of joining itself.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "iportlink/IPortLink.h"
#include "iportlink/QueueThread.h"
#include "uartkit/Serial.h"
#include "uartkit/UartkitExport.h"

class UARTKIT_API SerialEx : public IPortLink {
public:
    // Write limits that macOpen gives the port (ms per byte, ms).
    static constexpr int kWriteMultiplierMs = 500;
    static constexpr int kWriteConstantMs = 5000;
    // Pause of the receive thread before its first read, ms.
    static constexpr int kStartDelayMs = 100;
    // Longest wait of macClose for the receive thread, ms.
    static constexpr int kStopWaitMs = 5000;

    SerialEx();
    // Does what macClose does when the owner has not (stops and waits for
    // the receive thread, closes the port).
    ~SerialEx() override;
    SerialEx(const SerialEx&) = delete;
    SerialEx& operator=(const SerialEx&) = delete;

    ComType macGetType() override { return ComSerial; }
    // `param` is a SerialOpenParam. 0 = opened, 1 = failed (macGetErrorInfo
    // says why). On an open transport: 0 at once, nothing changes (the port
    // number and rate of the first open stay, no second thread starts).
    int macOpen(const void* param) override;
    // The same, opening a device path; `port` is what event 1 and error texts
    // quote (0 is allowed).
    int macOpenPath(const char* path, int port, int baudRate);
    void macClose() override;
    int macIsVisable() override { return m_port.IsOpened(); }
    // Address and port are ignored. Bytes written within 1,000 ms; 0 when
    // closed or when nothing went out.
    int macSend(const void* data, int length, uint32_t address, int port) override;
    void macSetRev(void* user, PortLinkRevCallback callback) override;
    const char* macGetErrorInfo() override { return m_port.GetErrorInfo(); }

    // The INI file whose section "SERIAL" macOpen consults; empty (the
    // default) means <folder of the executable>/bromini/Open.ini.
    void SetConfigPath(const std::string& iniPath) { m_port.SetConfigPath(iniPath); }

    // True while a receive thread that macClose let go is still running.
    bool HasLetGo() const { return m_thread.HasLetGo(); }
    // Waits without limit for every receive thread that macClose let go.
    void WaitLetGo() { m_thread.WaitLetGo(); }
    // How long macClose waits for the receive thread (default kStopWaitMs).
    void SetStopWait(std::chrono::milliseconds wait) { m_stopWait = wait; }

    int PortNumber() const { return m_portNumber; }
    int BaudRate() const { return m_baudRate; }

private:
    struct Receiver;  // what the receive thread shares with this object

    int StartReceiving(int port, int baudRate);
    static void RevThread(std::shared_ptr<Receiver> receiver);
    static void OnReadData(Receiver& receiver);

    CSerial m_port;
    int m_portNumber = 0;
    int m_baudRate = 0;
    void* m_user = nullptr;
    PortLinkRevCallback m_callback = nullptr;
    std::mutex m_sendLock;
    std::chrono::milliseconds m_stopWait{kStopWaitMs};
    LetGoThread m_thread;
    std::shared_ptr<Receiver> m_receiver;
};
