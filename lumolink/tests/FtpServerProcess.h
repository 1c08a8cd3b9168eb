#pragma once

// A server program run by a test: started with a pipe on its standard input
// and output, it prints "PORT <n>" once it listens; it ends when its standard
// input closes (Stop, or the test process going away), so it never outlives
// the test.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace ftptest {

class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess() { Stop(); }

    // Runs args[0] with the other arguments; waits up to 10 s for its port.
    bool Start(const std::vector<std::string>& args, std::string& error) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return Fail(error, "pipe");
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return Fail(error, "pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        if (rc != 0) {
            m_pid = -1;
            ::close(out[0]);
            errno = rc;
            return Fail(error, "posix_spawn " + args[0]);
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        ::close(out[0]);
        if (line.rfind("PORT ", 0) != 0) {
            error = "the server printed no port: \"" + line + "\"";
            Stop();
            return false;
        }
        m_port = std::stoi(line.substr(5));
        return true;
    }

    int Port() const { return m_port; }

    // Closes the server's standard input and waits up to 10 s for it to end;
    // then ends it.
    void Stop() {
        if (m_stdin >= 0) ::close(m_stdin);
        m_stdin = -1;
        if (m_pid <= 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
                break;
            }
            ::poll(nullptr, 0, 10);
        }
        m_pid = -1;
    }

private:
    static bool Fail(std::string& error, const std::string& what) {
        error = what + ": " + std::strerror(errno);
        return false;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;
};

}  // namespace ftptest
