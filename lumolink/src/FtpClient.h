#pragma once

// CFTPClient: a small blocking FTP client. The control connection is a TCP
// socket read line by line through a 4096-byte buffer and written through
// another; a transfer opens a second socket to the server's passive address.
// Every operation answers 1 or 0; after a 0 the last-error text says why.
//
// Nothing waits forever: connects, replies and data transfers each have a
// time limit (FtpTimeLimits), measured as silence, so a slow but steady
// transfer of any size goes through.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "FtpReply.h"

namespace lumoftp {

struct FtpTimeLimits {
    int connectMs = 10000;  // a connect of the control or the data connection
    int replyMs = 30000;    // silence while a reply is read, or while a command is written
    int dataMs = 60000;     // silence on the data connection (no byte received or sent)
};

class SocketSource;

class CFTPClient {
public:
    CFTPClient();
    ~CFTPClient();
    CFTPClient(const CFTPClient&) = delete;
    CFTPClient& operator=(const CFTPClient&) = delete;

    // Connects to host (a name or a dotted address) and port and logs on.
    // 1 when logged on; 0 with the last-error text set (the connection is
    // closed again, so the same client may try once more).
    int LogOnToServer(const std::string& host, const std::string& user, const std::string& password, int port);
    // Closes the control connection; nothing when there is none.
    void LogOffServer();

    // Writes command + CR LF and flushes. 0 on a write failure.
    int SendCommand(const std::string& command);
    // Reads one reply (several lines for a multi-line reply). 1 with class
    // and code set, 0 on a read failure.
    int ReadReply();
    // Sends the command (none when it is empty) and reads a reply: 1 only
    // when the reply's class is 2.
    int Command(const std::string& command);

    // Downloads remoteFile into localPath (download true) or uploads localPath
    // as remoteFile. 1 on success, 0 with the last-error text set.
    int TransferFile(const std::string& remoteFile, const std::string& localPath, bool download);

    const std::string& GetLastErrorMsg() const { return m_strErrorMsg; }
    const std::string& GetLastReply() const { return m_strLine; }
    int GetReplyClass() const { return m_fc; }
    int GetReplyCode() const { return m_nRetCode; }

    void SetTimeLimits(const FtpTimeLimits& limits) { m_limits = limits; }
    // The address the data connection went to in the last transfer.
    const PassiveAddress& GetDataAddress() const { return m_dataAddress; }

private:
    int ReadReplyInto(Reply& reply);
    // The bytes moved, or -1 with the last-error text set.
    int64_t Download(int dataSocket, int file);
    int64_t Upload(int dataSocket, int file);
    void SetError(const char* format, ...) __attribute__((format(printf, 2, 3)));

    std::string m_strLine;      // the last reply (its lines joined by '\n')
    std::string m_strMsg;       // scratch text
    std::vector<char> m_buf;    // the data block (64 KiB)
    int m_fc = 0;               // class of the last reply
    std::string m_strErrorMsg;  // the last-error text
    std::string m_strHost = "127.0.0.1";
    int m_nPort = 21;
    std::string m_strUser = "std";
    std::string m_strPass = "905173";
    int m_pCtrlsokfile = -1;                         // the control socket
    std::unique_ptr<SocketSource> m_pCtrlFile;       // the control socket's reading side
    std::unique_ptr<ControlReader> m_pCtrlRecv;      // the reading buffer (4096 bytes)
    std::unique_ptr<std::vector<char>> m_pCtrlSend;  // the writing buffer (4096 bytes)
    int m_nRetCode = 0;                              // code of the last reply

    std::string m_peerAddress;  // the control connection's peer, dotted
    PassiveAddress m_dataAddress;
    FtpTimeLimits m_limits;
};

// Connects a non-blocking TCP socket to ip:port within timeoutMs. The socket,
// or -1 with the errno value in `error`.
int ConnectSocket(const std::string& ip, int port, int timeoutMs, int& error);

}  // namespace lumoftp
