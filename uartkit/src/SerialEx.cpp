#include "uartkit/SerialEx.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "iportlink/Log.h"
#include "iportlink/MessageBox.h"

// Everything the receive thread touches. The thread holds its own reference,
// so a thread that macClose had to let go (stuck in the callback) still finds
// it intact, and reads from its own duplicate of the port descriptor, so a
// descriptor number that the process reuses after macClose is never read.
struct SerialEx::Receiver {
    int fd = -1;      // duplicate of the port's descriptor
    int stopFd = -1;  // eventfd: readable once macClose asks the thread to end
    int port = 0;     // port number, for event 1
    void* user = nullptr;
    PortLinkRevCallback callback = nullptr;
    std::atomic<int> running{1};
    unsigned char buffer[kPortLinkMaxChunk];

    ~Receiver() {
        if (fd >= 0) ::close(fd);
        if (stopFd >= 0) ::close(stopFd);
    }

    void Stop() {
        running.store(0, std::memory_order_release);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(stopFd, &one, sizeof one);
    }

    // Calls the callback unless macClose has begun: a thread let go while it
    // waited (a message box, say) must not call an owner that moved on.
    void Call(int event, uint32_t address, int port, uintptr_t param, long length) {
        if (callback == nullptr || !running.load(std::memory_order_acquire)) return;
        callback(user, event, address, port, param, length);
    }
};

SerialEx::SerialEx() = default;

// An owner that forgot macClose is still destroying the object its callback
// reaches through the user pointer, so the thread is stopped and waited for
// here as macClose does, rather than left running into a destroyed owner.
SerialEx::~SerialEx() { macClose(); }

void SerialEx::macSetRev(void* user, PortLinkRevCallback callback) {
    m_user = user;
    m_callback = callback;
}

int SerialEx::macOpen(const void* param) {
    if (m_port.IsOpened()) return 0;
    SerialOpenParam open{0, 0};
    if (param != nullptr) open = *static_cast<const SerialOpenParam*>(param);
    if (!m_port.Open(open.port, open.baudRate, kWriteMultiplierMs, kWriteConstantMs)) return 1;
    return StartReceiving(open.port, open.baudRate);
}

int SerialEx::macOpenPath(const char* path, int port, int baudRate) {
    if (m_port.IsOpened()) return 0;
    if (!m_port.OpenPath(path, port, baudRate, kWriteMultiplierMs, kWriteConstantMs)) return 1;
    return StartReceiving(port, baudRate);
}

int SerialEx::StartReceiving(int port, int baudRate) {
    auto receiver = std::make_shared<Receiver>();
    receiver->port = port;
    receiver->user = m_user;
    receiver->callback = m_callback;
    receiver->fd = ::fcntl(m_port.m_fd, F_DUPFD_CLOEXEC, 0);
    receiver->stopFd = receiver->fd < 0 ? -1 : ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int error = receiver->stopFd < 0 ? errno : 0;

    if (error == 0) {
        ::tcflush(m_port.m_fd, TCIOFLUSH);
        if (!m_thread.Start("serial-rx", [receiver] { RevThread(receiver); })) error = EAGAIN;
    }
    if (error != 0) {
        char text[96];
        snprintf(text, sizeof text, "创建串口接收线程失败 Error = %d", error);
        m_port.Close();
        m_port.m_errorInfo = text;
        return 1;
    }
    m_receiver = std::move(receiver);
    m_portNumber = port;
    m_baudRate = baudRate;
    // Raise DTR; a pseudo-terminal has no modem lines (ENOTTY) and a port
    // without DTR still works, so a refusal changes nothing.
    int lines = TIOCM_DTR;
    ::ioctl(m_port.m_fd, TIOCMBIS, &lines);
    return 0;
}

void SerialEx::macClose() {
    if (!m_port.IsOpened() && !m_thread.Started()) return;
    if (m_receiver) m_receiver->Stop();
    // Not ended in time, or called from the callback itself: the thread ends
    // by itself once the callback returns, using only its Receiver.
    m_thread.Stop(m_stopWait);
    m_receiver.reset();
    std::lock_guard<std::mutex> lock(m_sendLock);  // not while a send is writing
    m_port.Close();
}

int SerialEx::macSend(const void* data, int length, uint32_t /*address*/, int /*port*/) {
    std::lock_guard<std::mutex> lock(m_sendLock);
    return m_port.SendData(data, length);
}

void SerialEx::RevThread(std::shared_ptr<Receiver> receiver) {
    Receiver& r = *receiver;

    // The start delay; macClose cuts it short.
    pollfd stop{r.stopFd, POLLIN, 0};
    while (::poll(&stop, 1, kStartDelayMs) < 0 && errno == EINTR) {
    }
    if (stop.revents != 0 || !r.running.load(std::memory_order_acquire)) return;

    if (r.fd < 0) {
        ShowMessageBox("错误", "设备没有打开", MB_OK | MB_ICONERROR);
        return;
    }
    OnReadData(r);
}

void SerialEx::OnReadData(Receiver& r) {
    auto fail = [&r](int error) {
        CLog::WriteLog(1, CLog::LOG_general, "串口", "***********读取设备数据错误!Error=%d......\r\n", error);
        char text[64];
        snprintf(text, sizeof text, "读取设备数据错误!Error=%d", error);
        ShowMessageBox("错误", text, MB_OK | MB_ICONERROR);
        r.Call(PORTLINK_EVENT_SERIAL_ERROR, 0, r.port, static_cast<uintptr_t>(error), 0);
    };

    while (r.running.load(std::memory_order_acquire)) {
        // Wait for input or for the stop signal; the stop wins when both are there.
        pollfd fds[2] = {{r.stopFd, POLLIN, 0}, {r.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (fds[0].revents != 0 || !r.running.load(std::memory_order_acquire)) return;
        const short events = fds[1].revents;
        if (events & POLLNVAL) return fail(EBADF);

        // What is queued, at most one chunk, at least one byte.
        int queued = 0;
        if (::ioctl(r.fd, FIONREAD, &queued) != 0) queued = 0;
        const int request = queued < 1 ? 1 : queued > kPortLinkMaxChunk ? kPortLinkMaxChunk : queued;

        const ssize_t got = ::read(r.fd, r.buffer, static_cast<size_t>(request));
        if (got > 0) {
            r.Call(PORTLINK_EVENT_DATA, 0, 0, reinterpret_cast<uintptr_t>(r.buffer), got);
        } else if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return fail(errno);
        } else if (events & (POLLHUP | POLLERR)) {
            // A tty that was hung up (its device unplugged, the other end of a
            // pseudo-terminal closed) reads as empty forever: that is the
            // device gone, reported as the I/O error it is.
            return fail(EIO);
        } else {
            CLog::WriteLog(0, CLog::LOG_general, "串口", "***********读取到0个数据......\r\n");
        }
    }
}
