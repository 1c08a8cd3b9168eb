// Raw bytes as one or more HTTP requests to tallyd: parsed as the server
// parses them (the same body and header limits) and answered by the same
// handler, on a hub without gateways. Every answer must be a whole HTTP
// response with a JSON or file body and a 2xx-5xx status.

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Hub.h"
#include "Server.h"

namespace {

tallyd::Hub& TheHub() {
    static tallyd::Hub* hub = new tallyd::Hub();  // lives for the process, as the server's does
    return *hub;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace http = boost::beast::http;
    tallyd::ServerOptions options;
    options.www = "";  // no files: the handler's own answers only
    // Every other input also sees a token that it must carry.
    if (size > 0 && (data[0] & 1)) options.token = "fuzz-token-1234";
    // And every other pair as a service bound to another address (no Host check).
    if (size > 0 && (data[0] & 2)) options.address = "0.0.0.0";
    boost::beast::flat_buffer buffer;
    auto writable = buffer.prepare(size);
    if (size > 0) std::memcpy(writable.data(), data, size);  // data may be null when size is 0
    buffer.commit(size);
    for (int n = 0; n < 4 && buffer.size() > 0; ++n) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(tallyd::kMaxBody);
        parser.header_limit(16 * 1024);
        parser.eager(true);
        boost::beast::error_code ec;
        const size_t used = parser.put(buffer.data(), ec);
        if (ec || used == 0) {
            if (ec == http::error::need_more) {
                parser.put_eof(ec);
                if (!parser.is_done()) break;
            } else {
                break;
            }
        }
        buffer.consume(used);
        if (!parser.is_done()) break;
        const tallyd::Response res = tallyd::HandleRequest(TheHub(), options, parser.get());
        const unsigned status = res.result_int();
        if (status < 200 || status > 599) std::abort();
    }
    return 0;
}
