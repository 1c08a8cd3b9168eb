#include "uartkit/Serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "uartkit/PortNames.h"

namespace {

// Line speed constant for a rate in bits per second; B0 when termios has none.
speed_t SpeedConstant(int baudRate) {
    struct Rate {
        int bps;
        speed_t speed;
    };
    static constexpr Rate kRates[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const Rate& r : kRates) {
        if (r.bps == baudRate) return r.speed;
    }
    return B0;
}

using Clock = std::chrono::steady_clock;

}  // namespace

CSerial::CSerial() = default;

CSerial::~CSerial() { Close(); }

std::string CSerial::PortPath(int port) const {
    return uartkit::ResolvePortPath(port, m_configPath.empty() ? uartkit::DefaultConfigPath() : m_configPath);
}

int CSerial::Open(int port, int baudRate, int writeMultiplier, int writeConstant) {
    if (IsOpened()) return 1;
    const std::string path = PortPath(port);
    // A number without a device fails as a missing device does.
    if (path.empty()) return Fail("CreateFile  Error = %d||串口号是%d", ENOENT, port);
    return OpenPath(path.c_str(), port, baudRate, writeMultiplier, writeConstant);
}

int CSerial::Fail(const char* format, int error, int port) {
    char text[128];
    snprintf(text, sizeof text, format, error, port);
    m_errorInfo = text;
    if (m_fd >= 0) {
        ::close(m_fd);  // also drops the flock lock
        m_fd = -1;
    }
    return 0;
}

int CSerial::OpenPath(const char* path, int port, int baudRate, int writeMultiplier, int writeConstant) {
    if (IsOpened()) return 1;
    if (path == nullptr || *path == '\0') return Fail("CreateFile  Error = %d||串口号是%d", ENOENT, port);

    // O_NOCTTY: a port must never become this process's controlling terminal.
    m_fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return Fail("CreateFile  Error = %d||串口号是%d", errno, port);
    // Not shared: the advisory lock holds off every other user of CSerial
    // (and minicom, pyserial and the like, which lock the same way), root
    // included; TIOCEXCL below holds off any other opener but root.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        return Fail("CreateFile  Error = %d||串口号是%d", error, port);
    }

    // Time-outs: reads never wait in the driver (VMIN = VTIME = 0); the waits
    // are poll() calls with limits of our own. Writes keep their limits here.
    termios tio{};
    if (::tcgetattr(m_fd, &tio) != 0) return Fail("设置串口超时时间 Error = %d", errno);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(m_fd, TCSANOW, &tio) != 0) return Fail("设置串口超时时间 Error = %d", errno);
    m_writeMultiplier = writeMultiplier;
    m_writeConstant = writeConstant;

    // Line settings: the given rate, 8 data bits, no parity, one stop bit.
    // The gateway speaks binary frames, so the tty must pass every byte
    // untouched: no line editing, echo, signal characters, CR/LF mapping or
    // XON/XOFF (the driver's defaults have all of these on). Hardware flow
    // control, HUPCL and the modem lines stay as the driver reports them.
    if (::tcgetattr(m_fd, &tio) != 0) return Fail("获取串口状态DCB Error = %d", errno);
    const speed_t speed = SpeedConstant(baudRate);
    if (speed == B0) return Fail("设置串口状态DCB Error = %d", EINVAL);
    tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
        return Fail("设置串口状态DCB Error = %d", errno);
    }
    if (::tcsetattr(m_fd, TCSANOW, &tio) != 0) return Fail("设置串口状态DCB Error = %d", errno);

    // tcsetattr succeeds when any one change took; a driver that refused the
    // rate or the frame format is found by reading the settings back.
    termios set{};
    if (::tcgetattr(m_fd, &set) != 0) return Fail("设置串口状态DCB Error = %d", errno);
    if (::cfgetospeed(&set) != speed || (set.c_cflag & (CSIZE | PARENB | CSTOPB)) != CS8) {
        return Fail("设置串口状态DCB Error = %d", EINVAL);
    }

    // Only now, so that a failed open leaves the tty as shareable as it was.
    if (::ioctl(m_fd, TIOCEXCL) != 0) return Fail("CreateFile  Error = %d||串口号是%d", errno, port);

    m_errorInfo.clear();
    m_opened.store(1, std::memory_order_release);
    ::tcflush(m_fd, TCIOFLUSH);
    return 1;
}

int CSerial::Close() {
    if (m_fd >= 0) {
        // Pending input goes with the port. TIOCEXCL stays on the tty while
        // another descriptor keeps it open, and the lock while a duplicate
        // does (a receive thread that has not ended yet), so both are lifted
        // by hand.
        ::tcflush(m_fd, TCIFLUSH);
        ::ioctl(m_fd, TIOCNXCL);
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
        m_fd = -1;
    }
    m_opened.store(0, std::memory_order_release);
    return 1;
}

int CSerial::SendData(const void* data, int count) {
    if (!IsOpened()) return 0;
    return WriteCommBytes(data, count, kSendLimitMs);
}

int CSerial::WriteCommBytes(const void* data, int count, int limitMs) {
    if (m_fd < 0 || data == nullptr || count <= 0) return 0;
    // The port's own write limit, where it is shorter than the call's.
    long long limit = limitMs;
    if (m_writeMultiplier > 0 || m_writeConstant > 0) {
        const long long own = static_cast<long long>(m_writeMultiplier) * count + m_writeConstant;
        if (own < limit) limit = own;
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit);
    const auto* bytes = static_cast<const unsigned char*>(data);
    int done = 0;
    while (done < count) {
        const ssize_t n = ::write(m_fd, bytes + done, static_cast<size_t>(count - done));
        if (n > 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return done;  // hung up, gone: what went out so far
        // The tty's output buffer is full: wait for room until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int ready = 0;
        if (left > 0) {
            pollfd p{m_fd, POLLOUT, 0};
            ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready > 0 && (p.revents & POLLOUT) == 0) return done;  // error or hang-up
        }
        if (ready <= 0) {
            // Time is up: what the tty still holds is dropped, so that the
            // next write is not queued behind bytes the peer is not taking.
            ::tcflush(m_fd, TCOFLUSH);
            return done;
        }
    }
    return done;
}

int CSerial::WriteCommByte(unsigned char byte) { return WriteCommBytes(&byte, 1, 1000) == 1 ? 1 : 0; }

int CSerial::ReadDataWaiting() {
    if (!IsOpened()) return 0;
    int queued = 0;
    if (::ioctl(m_fd, FIONREAD, &queued) != 0) return 0;
    return queued;
}

int CSerial::ReadData(void* buffer, int maximum, int /*limitMs*/) {
    if (!IsOpened() || buffer == nullptr || maximum <= 0) return 0;
    const int queued = ReadDataWaiting();
    if (queued <= 0) return 0;
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, static_cast<size_t>(queued < maximum ? queued : maximum));
        if (n < 0 && errno == EINTR) continue;
        return n > 0 ? static_cast<int>(n) : 0;
    }
}
