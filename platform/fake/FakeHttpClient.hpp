#pragma once
// Answers GET requests from a table a test fills, and records every URL asked for.

#include <map>
#include <string>
#include <vector>

#include "platform/HttpClient.hpp"

namespace lark::fake {

class FakeHttpClient final : public platform::HttpClient {
public:
    std::map<std::string, platform::HttpResponse> responses;  // by URL; others give 404
    std::vector<std::string> requested;
    bool transportFails = false;

    platform::HttpResponse get(const std::string& url, std::chrono::seconds,
                               const runtime::CancelToken& cancel) override {
        requested.push_back(url);
        cancel.throwIfCancelled();
        if (transportFails) throw platform::HttpTransportError("no connection");
        auto it = responses.find(url);
        if (it == responses.end()) return {404, "Not Found"};
        return it->second;
    }
};

}  // namespace lark::fake
