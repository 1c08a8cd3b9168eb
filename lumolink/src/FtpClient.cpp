/*
 * Implements a passive-mode FTP client over non-blocking IPv4 sockets. LogOnToServer resolves the
 * host, connects the control socket, wraps it as a byte source for the reply reader, and then
 * reads the greeting and sends USER and PASS. TransferFile needs that open connection: it runs
 * TYPE I, PASV and RETR or STOR, opens the data connection to the control peer's address, moves
 * the bytes through one shared 64 KiB buffer and reads the completion reply. Waits are bounded by
 * m_limits: connectMs for connecting, replyMs for control traffic and dataMs per data wait.
 * Failures leave their text in m_strErrorMsg through SetError.
 */
#include "FtpClient.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "iportlink/Log.h"
#include "sockwait/SocketIO.h"

namespace lumoftp {

namespace {

// The size of each piece a control command is sent in, and the capacity reserved for the send
// buffer.
constexpr size_t kBlockSize = 4096;
// The data connection's block: one receive or file write moves up to this
// much (4 KiB blocks made a download cost twice the system calls of curl's).
constexpr size_t kDataBlockSize = 65536;
// The longest message that an exception text carries.
constexpr size_t kMaxExceptionMessage = 512;

// Converts milliseconds to a timeval and treats a negative value as 0. For example, 1500 gives {1,
// 500000}.
timeval Limit(int ms) {
    if (ms < 0) ms = 0;
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

// Resets fd to -1 after closing, so a second call and the fail paths closing an unopened
// descriptor do nothing.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string ErrnoText(int error) {
    std::string text = std::strerror(error);
    if (text.size() > kMaxExceptionMessage) text.resize(kMaxExceptionMessage);
    return text;
}

// Sends every byte, waiting up to timeoutMs of silence for room. 0, or the errno.
int SendAll(int fd, const char* bytes, size_t size, int timeoutMs) {
    // The time limit applies to each wait for room, not to the whole send. A slow peer that keeps
    // accepting bytes is never cut off.
    while (size > 0) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE return instead of a SIGPIPE.
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n > 0) {
            bytes += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        // This is reached on EAGAIN, EWOULDBLOCK or a zero-byte send. A non-zero result from the
        // readiness wait is passed back as the error.
        const int wait = SocketIOselect::IsWrite(fd, Limit(timeoutMs));
        if (wait != 0) return wait;
    }
    return 0;
}

// Receives what is there (at most size bytes), waiting up to timeoutMs of
// silence. The count, 0 at the end of the stream, -1 with the errno in error.
long ReceiveSome(int fd, char* buffer, size_t size, int timeoutMs, int& error) {
    for (;;) {
        // A zero return is passed through as the end of the stream. Callers treat it as the peer
        // having closed the connection.
        const ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return -1;
        }
        const int wait = SocketIOselect::IsRead(fd, Limit(timeoutMs));
        if (wait != 0) {
            error = wait;
            return -1;
        }
    }
}

// Writes every byte to a file. 0, or the errno.
int WriteAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A zero-byte write is reported as EIO so that the loop cannot spin without progress.
        if (n == 0) return EIO;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

bool HasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

}  // namespace

// The control socket as a byte source with the reply time limit.
class SocketSource final : public ByteSource {
public:
    // Holds a reference to the time limit, so a later change to the referenced value applies to
    // every read after it. The referenced int must outlive this source.
    SocketSource(int fd, const int& timeoutMs) : m_fd(fd), m_timeoutMs(timeoutMs) {}
    long Read(char* buffer, size_t size, int& error) override {
        return ReceiveSome(m_fd, buffer, size, m_timeoutMs, error);
    }

private:
    int m_fd;
    const int& m_timeoutMs;
};

// Accepts only a numeric IPv4 address, and ports 1 to 65535. On failure it returns -1 with error
// set, and no descriptor is left open.
int ConnectSocket(const std::string& ip, int port, int timeoutMs, int& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        error = EINVAL;
        return -1;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The socket is non-blocking from the start, so connect returns at once and every later I/O
    // goes through the readiness waits.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            CloseFd(fd);
            return -1;
        }
        // An in-progress connect is waited out as writability within timeoutMs. A non-zero wait
        // result becomes the error.
        const int wait = SocketIOselect::IsWrite(fd, Limit(timeoutMs));
        if (wait != 0) {
            error = wait;
            CloseFd(fd);
            return -1;
        }
    }
    error = 0;
    return fd;
}

// The data buffer is sized once here. Download and Upload each use all of it as their block.
CFTPClient::CFTPClient() : m_buf(kDataBlockSize) {}

CFTPClient::~CFTPClient() { LogOffServer(); }

void CFTPClient::SetError(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts the message at 2047 bytes and always ends it with a NUL.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    m_strErrorMsg = text;
}

// Returns 1 on success. Any failure returns 0 with an error text, and each failing step after the
// connect has its own "error=" number from 1 to 6.
int CFTPClient::LogOnToServer(const std::string& host, const std::string& user, const std::string& password, int port) {
    // A second log-on is refused while any piece of the earlier connection remains. LogOffServer
    // clears them all.
    if (m_pCtrlsokfile >= 0 || m_pCtrlFile || m_pCtrlRecv || m_pCtrlSend) {
        SetError("已经连接");
        return 0;
    }
    m_strHost = host;
    m_nPort = port;
    m_strUser = user;
    m_strPass = password;
    // A line break in the account would smuggle a command of its own onto the
    // control connection.
    if (HasLineBreak(user) || HasLineBreak(password)) {
        SetError("登录服务器失败 error=1");
        return 0;
    }

    std::string ip;
    int error = 0;
    // The host is resolved to a numeric address, which ConnectSocket needs and which is later kept
    // as m_peerAddress.
    if (!SocketIO::GetIPAddress(host, ip)) {
        SetError("连接服务器失败");
        return 0;
    }
    const int fd = ConnectSocket(ip, port, m_limits.connectMs, error);
    if (fd < 0) {
        // Running out of descriptors or memory gets its own message, apart from a refused or
        // timed-out connect.
        SetError(error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM ? "创建WinSOCKET失败"
                                                                                           : "连接服务器失败");
        return 0;
    }
    m_pCtrlsokfile = fd;
    m_peerAddress = ip;
    m_pCtrlFile = std::make_unique<SocketSource>(fd, m_limits.replyMs);
    m_pCtrlRecv = std::make_unique<ControlReader>(*m_pCtrlFile);
    m_pCtrlSend = std::make_unique<std::vector<char>>();
    m_pCtrlSend->reserve(kBlockSize);

    // A failed log-on closes the connection again, so that the client may try
    // once more.
    if (!Command("")) {
        // An empty command only reads the server's greeting, which must be of class 2.
        SetError("获得连接服务器初始化信息失败");
        LogOffServer();
        return 0;
    }
    if (!SendCommand("USER " + user)) {
        SetError("登录服务器失败 error=1");
        LogOffServer();
        return 0;
    }
    if (!ReadReply()) {
        SetError("登录服务器失败 error=2");
        LogOffServer();
        return 0;
    }
    // Class 3 (more needed) and class 2 (done) are both accepted after USER, and PASS is sent in
    // either case.
    if (m_fc != 2 && m_fc != 3) {
        SetError("登录服务器失败 error=3");
        LogOffServer();
        return 0;
    }
    if (!SendCommand("PASS " + password)) {
        SetError("登录服务器失败 error=4");
        LogOffServer();
        return 0;
    }
    if (!ReadReply()) {
        SetError("登录服务器失败 error=5");
        LogOffServer();
        return 0;
    }
    if (m_fc != 2 && m_fc != 3) {
        SetError("登录服务器失败 error=6");
        LogOffServer();
        return 0;
    }
    return 1;
}

void CFTPClient::LogOffServer() {
    // The reader, built on the source, is released before the source, and the descriptor is closed
    // last. Calling this with nothing open only resets empty members, which the destructor relies
    // on.
    m_pCtrlRecv.reset();
    m_pCtrlFile.reset();
    m_pCtrlSend.reset();
    CloseFd(m_pCtrlsokfile);
}

int CFTPClient::SendCommand(const std::string& command) {
    if (m_pCtrlsokfile < 0 || !m_pCtrlSend) return 0;
    // The writing buffer: the command and its CR LF go out in pieces of at
    // most 4096 bytes.
    std::vector<char>& out = *m_pCtrlSend;
    const std::string line = command + "\r\n";
    size_t pos = 0;
    while (pos < line.size()) {
        // CR LF is appended before the line is split. For example, a 5000-byte line goes out as
        // 4096 bytes and then 904.
        const size_t take = std::min(kBlockSize, line.size() - pos);
        out.assign(line.begin() + static_cast<long>(pos), line.begin() + static_cast<long>(pos + take));
        if (SendAll(m_pCtrlsokfile, out.data(), out.size(), m_limits.replyMs) != 0) {
            out.clear();
            return 0;
        }
        pos += take;
    }
    out.clear();
    return 1;
}

int CFTPClient::ReadReplyInto(Reply& reply) {
    if (!m_pCtrlRecv) return 0;
    const bool ok = m_pCtrlRecv->ReadReply(reply);
    // The reply text is kept even when reading fails. The class and code keep their previous
    // values in that case.
    m_strLine = reply.text;
    if (!ok) return 0;
    m_fc = reply.klass;
    m_nRetCode = reply.code;
    return 1;
}

int CFTPClient::ReadReply() {
    Reply reply;
    return ReadReplyInto(reply);
}

int CFTPClient::Command(const std::string& command) {
    if (!command.empty() && !SendCommand(command)) return 0;
    if (!ReadReply()) return 0;
    // Only a completion reply of class 2 counts as success. A class 1 or 3 reply fails this check.
    return m_fc == 2 ? 1 : 0;
}

int CFTPClient::TransferFile(const std::string& remoteFile, const std::string& localPath, bool download) {
    int file = -1;
    if (download) {
        // A download creates or truncates the local file before any command goes to the server.
        file = ::open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (file < 0) {
            SetError("创建本地文件失败");
            return 0;
        }
    } else {
        struct stat st {};
        if (::stat(localPath.c_str(), &st) != 0) {
            SetError("打开本地[%s]文件不存在!", localPath.c_str());
            return 0;
        }
        // A directory is refused with the error number EISDIR, since opening it read-only would
        // succeed.
        file = S_ISDIR(st.st_mode) ? -1 : ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            SetError("打开本地[%s]文件失败!,error=%u", localPath.c_str(),
                     static_cast<unsigned>(S_ISDIR(st.st_mode) ? EISDIR : errno));
            return 0;
        }
    }
    int data = -1;
    // Every failure after the file is opened leaves through this lambda, which closes the data
    // socket and the file and returns 0.
    const auto fail = [&]() {
        CloseFd(data);
        CloseFd(file);
        return 0;
    };

    if (m_pCtrlsokfile < 0) {
        SetError("%s", download ? "下载异常: 没有连接服务器" : "上传异常: 没有连接服务器");
        return fail();
    }
    // A line break in the name would smuggle a command of its own onto the
    // control connection.
    if (HasLineBreak(remoteFile) || remoteFile.empty()) {
        SetError(download ? "下载命令失败 retcode=%d" : "上传命令失败 retcode=%d", m_nRetCode);
        return fail();
    }
    if (!Command("TYPE I")) {
        SetError("请求二进制传输失败");
        return fail();
    }
    Reply pasv;
    // ReadReplyInto is used here because the reply's text is needed to parse the data address and
    // port.
    if (!SendCommand("PASV") || !ReadReplyInto(pasv) || m_fc != 2) {
        SetError("建立被动传输失败");
        return fail();
    }
    PassiveAddress address;
    if (ParsePassiveReply(pasv.text, address) != PasvResult::kOk) {
        SetError("建立被动传输失败,没有收到服务器数据端口");
        return fail();
    }
    // A server behind an address translation, or one that names a third
    // host, gives an address other than the one we reached it at. The data
    // connection goes to the server we are talking to, with the port it gave.
    if (address.host != m_peerAddress) {
        CLog::WriteLog(0, CLog::LOG_general, "FTP",
                       "PASV gave the address %s (port %u), not the server's %s; connecting to %s:%u",
                       address.host.c_str(), address.port, m_peerAddress.c_str(), m_peerAddress.c_str(), address.port);
        address.host = m_peerAddress;
    }
    m_dataAddress = address;

    // RETR or STOR is sent before the data connection is opened. The preliminary reply of class 1
    // is read only after connecting.
    if (!SendCommand((download ? "RETR " : "STOR ") + remoteFile)) {
        SetError(download ? "下载命令失败 retcode=%d" : "上传命令失败 retcode=%d", m_nRetCode);
        return fail();
    }
    int error = 0;
    data = ConnectSocket(address.host, address.port, m_limits.connectMs, error);
    if (data < 0) {
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
            SetError("创建数据传输通道WinSocket失败");
        else
            SetError("连接服务器数据传输通道失败 retcode=%d", m_nRetCode);
        return fail();
    }
    Reply opened;
    if (!ReadReplyInto(opened) || m_fc != 1) {
        // Code 550 gets a message naming the remote file: it may be missing on download, or its
        // path may be missing on upload.
        if (m_nRetCode == 550 && m_fc != 1)
            SetError(download ? "%s\r\n服务器打开文件失败,文件可能不存在 retcode=%d"
                              : "%s\r\n服务器创建文件失败,路径可能不存在 retcode=%d",
                     remoteFile.c_str(), m_nRetCode);
        else
            SetError("连接服务器数据传输通道失败 retcode=%d", m_nRetCode);
        return fail();
    }

    // For downloads, the size announced in the opening reply, when ParseAnnouncedSize finds one.
    // -1 means none was found, and the size check below is skipped.
    const int64_t announced = download ? ParseAnnouncedSize(opened.text) : -1;
    const int64_t moved = download ? Download(data, file) : Upload(data, file);
    if (moved < 0) return fail();
    // The data socket is closed before the completion reply is read. After an upload, the server
    // sees the end of the file only through this close.
    CloseFd(data);
    CloseFd(file);
    if (!Command("")) {
        SetError("检查输结果信息失败");
        return 0;
    }
    // The size check comes only after the server has confirmed completion. For example, 900 bytes
    // received of 1000 announced is reported as a failure even after a 226 reply.
    if (announced >= 0 && moved != announced) {
        SetError("传输数据异常: %lld of %lld announced bytes received", static_cast<long long>(moved),
                 static_cast<long long>(announced));
        return 0;
    }
    return 1;
}

int64_t CFTPClient::Download(int dataSocket, int file) {
    int64_t total = 0;
    for (;;) {
        int error = 0;
        // Each wait for data is bounded by dataMs, and a stall longer than that ends the download
        // with the wait's error.
        const long n = ReceiveSome(dataSocket, m_buf.data(), m_buf.size(), m_limits.dataMs, error);
        // The peer closing the data connection is the only normal end, and it returns the byte
        // count.
        if (n == 0) return total;
        if (n < 0) {
            SetError("传输数据异常: %s", ErrnoText(error).c_str());
            return -1;
        }
        if (const int w = WriteAll(file, m_buf.data(), static_cast<size_t>(n)); w != 0) {
            SetError("下载异常: %s", ErrnoText(w).c_str());
            return -1;
        }
        total += n;
    }
}

int64_t CFTPClient::Upload(int dataSocket, int file) {
    int64_t total = 0;
    for (;;) {
        // Reads the local file until end of file, retrying reads interrupted by a signal.
        const ssize_t n = ::read(file, m_buf.data(), m_buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetError("上传异常: %s", ErrnoText(errno).c_str());
            return -1;
        }
        if (n == 0) return total;
        if (const int e = SendAll(dataSocket, m_buf.data(), static_cast<size_t>(n), m_limits.dataMs); e != 0) {
            SetError("传输数据异常: %s", ErrnoText(e).c_str());
            return -1;
        }
        total += n;
    }
}

}  // namespace lumoftp
