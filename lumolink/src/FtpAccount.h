#pragma once

// The account with which Lumo_DownFileft logs on, and the download behind the
// exports.

#include <string>

namespace lumoftp {

struct FtpAccount {
    std::string user = "mxdata";
    std::string password = "vbnrty482";
};

// The fixed account, with user and password each replaced by a non-empty
// value of keys FtpUser and FtpPassword in section LUMO of
// <data folder>/bromini/Open.ini.
FtpAccount ReadFtpAccount();

// Logs on to host:port, downloads remoteFile to localPath and logs off:
// 0 success, 1 connection or log-on failure, 2 transfer failure; errorText
// gets the client's last-error text (empty on success).
int DownloadFile(const char* host, unsigned short port, const char* localPath, const char* remoteFile,
                 std::string& errorText);

}  // namespace lumoftp
