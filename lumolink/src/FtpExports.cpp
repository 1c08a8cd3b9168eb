// Lumo_DownFileft and Lumo_DownFileftEx: one FTP download per call, with a
// client of its own.
#include <cstring>
#include <string>

#include "FtpAccount.h"
#include "FtpClient.h"
#include "iportlink/Log.h"
#include "lumolink/lumolink.h"
#include "utilkit/Ini.h"
#include "utilkit/Platform.h"

namespace lumoftp {

// Reads the log-on name and password from the LUMO section of bromini/Open.ini under the data
// folder; an empty or missing value keeps the account's own default, so either can be set alone.
FtpAccount ReadFtpAccount() {
    FtpAccount account;
    const CIni ini((GetDataFolder() + "/bromini/Open.ini").c_str());
    const std::string user = ini.GetString("LUMO", "FtpUser", "");
    const std::string password = ini.GetString("LUMO", "FtpPassword", "");
    if (!user.empty()) account.user = user;
    if (!password.empty()) account.password = password;
    return account;
}

// Result codes: 0 on success, 1 for an empty host or a failed log-on, 2 for an empty local path or
// a failed download; errorText is cleared only on success.
int DownloadFile(const char* host, unsigned short port, const char* localPath, const char* remoteFile,
                 std::string& errorText) {
    CFTPClient client;
    if (!host || !*host) {
        errorText = "连接服务器失败";
        return 1;
    }
    if (!localPath || !*localPath) {
        errorText = "创建本地文件失败";
        return 2;
    }
    const FtpAccount account = ReadFtpAccount();
    if (!client.LogOnToServer(host, account.user, account.password, port)) {
        errorText = client.GetLastErrorMsg();
        CLog::WriteLog(0, CLog::LOG_Errorinfo, "FTP", "log-on to %s:%u failed: %s", host, port, errorText.c_str());
        return 1;
    }
    // A null remote name is passed on as an empty string.
    if (!client.TransferFile(remoteFile ? remoteFile : "", localPath, true)) {
        errorText = client.GetLastErrorMsg();
        CLog::WriteLog(0, CLog::LOG_Errorinfo, "FTP", "download of %s from %s:%u failed: %s",
                       remoteFile ? remoteFile : "(null)", host, port, errorText.c_str());
        return 2;
    }
    errorText.clear();
    return 0;
}

}  // namespace lumoftp

namespace {

// Copies text into buffer, cut at a UTF-8 character boundary, NUL-terminated.
void CopyText(const std::string& text, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    // Keeps room for the NUL; when the text is cut, n backs off continuation bytes (10xxxxxx) to
    // the start of the cut character. Example: a 1-byte character then a 3-byte one, size 4: n = 3
    // is a continuation byte, backs to 1, and only the first byte is copied.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

// The error text is dropped; only the result code reaches the caller.
extern "C" LUMOLINK_API int Lumo_DownFileft(const char* host, unsigned short port, const char* localPath,
                                            const char* remoteFile) {
    std::string errorText;
    return lumoftp::DownloadFile(host, port, localPath, remoteFile, errorText);
}

extern "C" LUMOLINK_API int Lumo_DownFileftEx(const char* host, unsigned short port, const char* localPath,
                                              const char* remoteFile, char* errorText, size_t size) {
    std::string text;
    const int result = lumoftp::DownloadFile(host, port, localPath, remoteFile, text);
    // A null buffer or size 0 leaves the caller's buffer untouched; the result is still returned.
    CopyText(text, errorText, size);
    return result;
}
