#pragma once
// Plain HTTP GET for the model hub's JSON interface. Blocking: callers run it on the worker pool.

#include <chrono>
#include <stdexcept>
#include <string>

#include "runtime/Cancellation.hpp"

namespace lark::platform {

struct HttpResponse {
    long status = 0;
    std::string body;
};

// No connection, a timeout, a broken transfer: the request never got an HTTP answer.
struct HttpTransportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // GET without extra headers or authentication, redirects followed. Throws HttpTransportError,
    // or runtime::Cancelled when `cancel` fires while the request runs.
    virtual HttpResponse get(const std::string& url, std::chrono::seconds timeout,
                             const runtime::CancelToken& cancel) = 0;
};

}  // namespace lark::platform
