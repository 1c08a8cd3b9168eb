#pragma once

// A PostgreSQL server from Debian's packages for tests and benchmarks: a new
// cluster (initdb) in a temporary folder, started with pg_ctl on a free port of
// 127.0.0.1, password authentication (scram-sha-256) for one user. When the
// program runs as root the server runs as the unprivileged user "nobody", since
// PostgreSQL refuses to run as root. The destructor stops the server and
// removes the folder.
//
//   pgtest::PgServer pg;
//   if (!pg.Ok()) GTEST_SKIP() << pg.Error();   // or FAIL(), as the test wants
//   std::string uri = pg.Uri();                  // postgresql://tally:...@127.0.0.1:port/postgres
//   pg.Stop(); ... pg.Start();                   // the same data, the same port

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace pgtest {

class PgServer {
public:
    static constexpr const char* kUser = "tally";
    static constexpr const char* kPassword = "tally-test";

    // `settings`: extra server settings ("name=value"), given to the server as
    // -c options. By default the server does not flush to disk (fsync=off): its
    // data are thrown away after the test anyway.
    explicit PgServer(std::vector<std::string> settings = {"fsync=off"}) : m_settings(std::move(settings)) {
        m_ok = Create() && StartOnFreePort();
    }
    ~PgServer() {
        if (m_running) Stop();
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& Error() const { return m_error; }
    int Port() const { return m_port; }
    bool Running() const { return m_running; }
    const std::string& Folder() const { return m_folder; }

    // A connection URI for `database` as the test user (`password` replaces
    // the right one, to test a refusal).
    std::string Uri(const std::string& database = "postgres", const std::string& password = kPassword) const {
        return "postgresql://" + std::string(kUser) + ":" + password + "@127.0.0.1:" + std::to_string(m_port) + "/" +
               database;
    }
    // The same as key=value words, for libpq's PQconnectdb.
    std::string ConnInfo(const std::string& database = "postgres") const {
        return "host=127.0.0.1 port=" + std::to_string(m_port) + " user=" + kUser + " password=" + kPassword +
               " dbname=" + database + " connect_timeout=5";
    }

    // Stops the server (mode "fast": connections are cut, the data stay;
    // "immediate": as if it crashed). True when it stopped.
    bool Stop(const std::string& mode = "fast") {
        if (!m_running) return true;
        bool stopped = Run({Bin("pg_ctl"), "-D", DataDir(), "-m", mode, "-w", "-t", "30", "stop"});
        if (stopped) m_running = false;
        return stopped;
    }
    // Starts the stopped server again on the same port with the same data.
    bool Start() {
        if (m_running) return true;
        m_running = StartOn(m_port);
        return m_running;
    }

    // The server's own log, for a failure message.
    std::string LogText() const {
        std::ifstream in(m_folder + "/server.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static std::string FindBinDir() {
        std::string best;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
            std::string bin = entry.path().string() + "/bin";
            if (access((bin + "/initdb").c_str(), X_OK) != 0) continue;
            // Highest major version first: "15" > "13"; compare as numbers.
            if (best.empty() || std::atoi(entry.path().filename().c_str()) >
                                    std::atoi(std::filesystem::path(best).parent_path().filename().c_str())) {
                best = bin;
            }
        }
        return best;
    }

    std::string Bin(const char* name) const { return m_binDir + "/" + name; }
    std::string DataDir() const { return m_folder + "/data"; }

    bool Create() {
        m_binDir = FindBinDir();
        if (m_binDir.empty()) {
            m_error = "PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb; apt-get install postgresql)";
            return false;
        }
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pgtest-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            m_error = "mkdtemp failed";
            return false;
        }
        m_folder = name.data();
        if (geteuid() == 0) {
            const passwd* nobody = getpwnam("nobody");
            if (!nobody) {
                m_error = "running as root and there is no user 'nobody' to run the server as";
                return false;
            }
            m_uid = nobody->pw_uid;
            m_gid = nobody->pw_gid;
            // The server's user must reach the folder from its parents too.
            if (chown(m_folder.c_str(), m_uid, m_gid) != 0) {
                m_error = "chown of " + m_folder + " failed";
                return false;
            }
            chmod(m_folder.c_str(), 0700);
            std::string parent = std::filesystem::path(m_folder).parent_path().string();
            struct stat st {};
            if (stat(parent.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
                m_error = "the server's user cannot enter " + parent + "; set TMPDIR to a folder it can";
                return false;
            }
        }
        std::string pwfile = m_folder + "/pwfile";
        {
            std::ofstream out(pwfile);
            out << kPassword << "\n";
        }
        if (m_uid != static_cast<uid_t>(-1) && chown(pwfile.c_str(), m_uid, m_gid) != 0) {
            m_error = "chown of the password file failed";
            return false;
        }
        if (!Run({Bin("initdb"), "-D", DataDir(), "-U", kUser, "--auth=scram-sha-256", "--pwfile=" + pwfile, "-E",
                  "UTF8", "--no-locale", "--no-sync"})) {
            m_error = "initdb failed: " + LogText();
            return false;
        }
        return true;
    }

    static int FreePort() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            port = ntohs(addr.sin_port);
        }
        close(fd);
        return port;
    }

    bool StartOnFreePort() {
        // A port found free may be taken before the server binds it: try a few.
        for (int attempt = 0; attempt < 5; ++attempt) {
            int port = FreePort();
            if (port == 0) continue;
            if (StartOn(port)) {
                m_port = port;
                m_running = true;
                return true;
            }
        }
        m_error = "pg_ctl start failed: " + LogText();
        return false;
    }

    bool StartOn(int port) {
        std::string options = "-h 127.0.0.1 -p " + std::to_string(port) + " -k " + m_folder;
        for (const auto& setting : m_settings) options += " -c " + setting;
        return Run(
            {Bin("pg_ctl"), "-D", DataDir(), "-o", options, "-w", "-t", "60", "-l", m_folder + "/server.log", "start"});
    }

    // Runs a PostgreSQL program as the server's user, its output appended to
    // server.log; true when it exits with 0.
    bool Run(const std::vector<std::string>& args) const {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::string log = m_folder + "/server.log";
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (out < 0) return false;
        if (m_uid != static_cast<uid_t>(-1)) (void)fchown(out, m_uid, m_gid);
        pid_t pid = fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            dup2(out, 1);
            dup2(out, 2);
            int devnull = open("/dev/null", O_RDONLY);
            if (devnull >= 0) dup2(devnull, 0);
            // The server must not keep the test's own sockets and files open.
            close_range(3, ~0U, 0);
            if (m_uid != static_cast<uid_t>(-1)) {
                if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0) _exit(126);
            }
            if (chdir(m_folder.c_str()) != 0) _exit(126);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out);
        if (pid < 0) return false;
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::vector<std::string> m_settings;
    std::string m_binDir;
    std::string m_folder;
    std::string m_error;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
    int m_port = 0;
    bool m_ok = false;
    bool m_running = false;
};

}  // namespace pgtest
