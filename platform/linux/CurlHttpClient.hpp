/*
 * Declares a GET client whose calls take a time limit and a cancel token; the object itself holds
 * no state.
 */
#pragma once
// HttpClient over libcurl.

#include "platform/HttpClient.hpp"

namespace lark::linux_ {

class CurlHttpClient final : public platform::HttpClient {
public:
    CurlHttpClient();
    platform::HttpResponse get(const std::string& url, std::chrono::seconds timeout,
                               const runtime::CancelToken& cancel) override;
};

}  // namespace lark::linux_
