#pragma once

// tallyd's HTTP side (Boost.Beast): the JSON API, the event stream over
// WebSocket and Server-Sent Events, and the page's files, on one thread
// `tallyd-http`.

#include <boost/beast/http.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "Hub.h"

namespace tallyd {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Bodies beyond this are refused with 413.
inline constexpr size_t kMaxBody = 64 * 1024;

struct ServerOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 8600;  // 0: any free port (Server::Port tells)
    // Non-empty: every changing request needs "Authorization: Bearer <token>".
    std::string token;
    std::string www;  // the page's folder; empty: no files served
    // A stream client this many events behind the newest is dropped.
    size_t clientBacklog = 4096;
    // Non-zero: SO_SNDBUF of every accepted connection (tests make it small).
    int sendBuffer = 0;
};

// True for 127.0.0.0/8 and ::1.
bool IsLoopback(const std::string& address);

// The answer to one plain request (not the event stream), after the checks
// that every request passes: the same function the server and the fuzz
// target call.
Response HandleRequest(Hub& hub, const ServerOptions& options, const Request& request);

class Server {
public:
    Server(Hub& hub, ServerOptions options);
    ~Server();  // Stop
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, listens and starts the thread; false with the reason.
    bool Start(std::string& why);
    uint16_t Port() const;
    // Closes the listener and every connection and joins the thread.
    void Stop();
    // Event stream clients now connected (tests).
    size_t StreamClients() const;
    // Stream clients dropped for falling behind, since the start.
    size_t DroppedClients() const;

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace tallyd
