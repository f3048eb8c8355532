/*
 * Performs a blocking GET with a libcurl handle made for that one call. While the transfer runs,
 * libcurl calls back into collect to gather the body and into checkCancel to learn whether to
 * stop. The outcome is a response, Cancelled or a transport error.
 */
#include "platform/linux/CurlHttpClient.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace lark::linux_ {
namespace {

// Called once per chunk, so it appends. Returning any other count would make libcurl abort the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK.
int checkCancel(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const runtime::CancelToken*>(token)->isCancelled() ? 1 : 0;
}

}  // namespace

CurlHttpClient::CurlHttpClient() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

platform::HttpResponse CurlHttpClient::get(const std::string& url, std::chrono::seconds timeout,
                                           const runtime::CancelToken& cancel) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw platform::HttpTransportError("cannot start a request");
    platform::HttpResponse response;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded program.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response.body);
    // Progress reporting is off by default, and checkCancel would then never be called.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, checkCancel);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &cancel);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(curl.get());
    // Tested before other errors, so cancellation wins even over a finished transfer.
    if (code == CURLE_ABORTED_BY_CALLBACK || cancel.isCancelled()) throw runtime::Cancelled{};
    if (code != CURLE_OK) {
        throw platform::HttpTransportError(error[0] ? error : curl_easy_strerror(code));
    }
    // An HTTP status such as 404 is a normal response here, not an exception.
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

}  // namespace lark::linux_
