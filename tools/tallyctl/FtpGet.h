#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tallyctl {

// `tallyctl ftp-get HOST:PORT REMOTE LOCAL`: downloads REMOTE from the FTP
// server at HOST:PORT (PORT 21 when left out) into LOCAL through lumolink's
// Lumo_DownFileftEx and prints its result code and the client's last-error
// text. Exit status 0 downloaded, 1 the download failed (result 1 or 2),
// 2 usage error.
int RunFtpGet(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tallyctl
