/*
 * Lists a model repository over HTTP, turns the JSON answer into checked file entries and fetches
 * single files through a curl child process. listFiles builds the address, sends the request on
 * the worker pool and passes the body to decodeListing; the sizes found there serve the byte sums
 * and, as the expected size, downloadFile. downloadFile compares the size on disk with the
 * expected one before, during and after the transfer and reports progress through callbacks posted
 * to the main thread. The DownloadRun is shared with whoever cancels, so a child is attached
 * before it starts and detached on the way out.
 */
#include "models/ModelHubClient.hpp"

#include "base/TextBreaks.hpp"

#include <unicode/decimfmt.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/Localization.hpp"

namespace lark {
namespace fs = std::filesystem;
using runtime::Cancelled;
using runtime::Task;

namespace {

// Size of a regular file; 0 when it is missing or something else lies there.
std::int64_t regularFileSize(const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as 0 bytes even when it points to a
    // regular file. downloadFile then deletes the link and starts afresh.
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return 0;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<std::int64_t>(n);
}

}  // namespace

DownloadError::DownloadError() : std::runtime_error(localizedText(english, german)) {}

// The message needs the file name before it is moved: the base class is initialised first, path
// after it.
DownloadTooLarge::DownloadTooLarge(std::string file, std::int64_t most)
    : DownloadError(file + ": the model hub sent more than " + std::to_string(most) + " bytes"),
      path(std::move(file)),
      limit(most) {}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    // The bound is tested before adding, because signed overflow is undefined behaviour.
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return a + b;
}

// A file without a size adds 0, so the sum can be lower than the real total.
std::int64_t listedByteCount(const std::vector<HuggingFaceFile>& files) {
    std::int64_t sum = 0;
    for (const auto& f : files) sum = saturatingAdd(sum, f.size.value_or(0));
    return sum;
}

bool isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        // The type behind an exception_ptr can only be found by throwing it again and seeing which
        // handler takes it.
        std::rethrow_exception(error);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Units are decimal, and the unit is chosen before rounding: 2,260,000,000 bytes give "2.26 GB" in
// English, while 999,999,999 bytes are still below one gigabyte and give "1,000 MB".
std::string formatBytes(std::int64_t bytes, const std::string& locale) {
    const double gigabytes = static_cast<double>(bytes) / 1e9;
    const bool inGB = gigabytes >= 1;
    const double value = inGB ? gigabytes : static_cast<double>(bytes) / 1e6;
    const char* suffix = inGB ? " GB" : " MB";

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> format(
        icu::NumberFormat::createInstance(icu::Locale(locale.c_str()), status));
    if (U_SUCCESS(status) && format) {
        format->setMinimumFractionDigits(inGB ? 2 : 0);
        format->setMaximumFractionDigits(inGB ? 2 : 0);
        format->setRoundingMode(icu::NumberFormat::kRoundHalfUp);
        icu::UnicodeString text;
        format->format(value, text);
        std::string out;
        text.toUTF8String(out);
        if (!out.empty()) return out + suffix;
    }
    // Reached when ICU has no formatter for the locale or yields no text; the locale argument has
    // no influence here.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, inGB ? "%.2f" : "%.0f", value);
    return buffer + std::string(suffix);
}

// Works byte by byte on the UTF-8 text: a space becomes %20 and "ü" becomes %C3%BC. The slash
// stays, so folders remain separate, while "?" and "#" are encoded and cannot end the path early.
// "%" becomes %25, so the input must not be encoded already.
std::string percentEncodePath(const std::string& path) {
    static constexpr const char* allowed = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) && c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x80 && std::char_traits<char>::find(allowed, 18, static_cast<char>(c))) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

bool isSafeRelativePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || !isValidUtf8(path)) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F || c == '\\') return false;
    }
    std::size_t start = 0;
    // The condition is <= so that a trailing slash is caught: for "a/" the second pass starts at
    // 2, the length, finds an empty part and rejects the path. "a/b" ends with start at 4, past
    // its length of 3.
    while (start <= path.size()) {
        const auto end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

ModelHubClient::ModelHubClient(std::string base, platform::HttpClient& http,
                               platform::ProcessLauncher& launcher, runtime::Runtime runtime,
                               CurlTuning tuning)
    : base_(std::move(base)), http_(http), launcher_(launcher), runtime_(runtime), tuning_(tuning) {}

std::string ModelHubClient::listingURL(const std::string& repository,
                                       const std::optional<std::string>& subpath) const {
    // The parts are simply joined, so base_ has to end in a slash. Without a subpath the address
    // does not ask for recursion, which matches decodeListing refusing nested paths in that case.
    std::string url = base_ + "api/models/" + repository + "/tree/main";
    if (subpath && !subpath->empty()) url += "/" + percentEncodePath(*subpath) + "?recursive=1";
    return url;
}

std::string ModelHubClient::fileURL(const std::string& repository, const std::string& path) const {
    return base_ + repository + "/resolve/main/" + percentEncodePath(path);
}

std::vector<std::string> ModelHubClient::curlArguments(bool resume, const fs::path& destination,
                                                       const std::string& url) const {
    // --fail turns an HTTP error into a non-zero exit instead of saving the error page as the
    // file. The speed options end a transfer that stays too slow for too long, so a stalled
    // connection does not hang the run.
    std::vector<std::string> args{"-sS",
                                  "-L",
                                  "--fail",
                                  "--retry",
                                  std::to_string(tuning_.retries),
                                  "--retry-delay",
                                  std::to_string(tuning_.retryDelaySeconds),
                                  "--retry-all-errors",
                                  "--speed-limit",
                                  std::to_string(tuning_.speedLimitBytesPerSecond),
                                  "--speed-time",
                                  std::to_string(tuning_.speedTimeSeconds)};
    if (resume) {
        // "-C -" lets curl take the offset from the size of the file already at the destination.
        args.emplace_back("-C");
        args.emplace_back("-");
    }
    args.emplace_back("-o");
    args.push_back(destination.string());
    args.push_back(url);
    return args;
}

std::vector<HuggingFaceFile> ModelHubClient::decodeListing(const std::string& body,
                                                           const std::optional<std::string>& subpath) {
    using Kind = HubResponseError::Kind;
    // A blank body counts as an empty listing, not as an error.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) return {};
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_array()) {
        throw HubResponseError(Kind::undecodable, "the listing is not a JSON array");
    }
    const bool nested = subpath && !subpath->empty();
    // The slash belongs to the prefix: with subpath "a", the entry "ab/x" must not pass as lying
    // inside it.
    const std::string prefix = nested ? *subpath + "/" : "";
    std::vector<HuggingFaceFile> files;
    for (const auto& entry : json) {
        // The json value is const, and operator[] on a const object requires the key to exist, so
        // contains has to be asked first.
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
            !entry.contains("type") || !entry["type"].is_string()) {
            throw HubResponseError(Kind::undecodable, "a listing entry lacks its path or type");
        }
        HuggingFaceFile file{entry["path"].get<std::string>(), std::nullopt,
                             entry["type"].get<std::string>()};
        if (auto it = entry.find("size"); it != entry.end() && !it->is_null()) {
            if (!it->is_number_integer()) {
                throw HubResponseError(Kind::undecodable, "a listing entry has a size that is no integer");
            }
            const auto n = it->get<std::int64_t>();
            if (n >= 0) file.size = n;  // a negative size counts as absent
        }
        // Skipped after the form checks, so a malformed folder entry still fails the whole
        // listing. The two names are compared with the full path, so "sub/README.md" is kept.
        if (file.type != "file" || file.path == ".gitattributes" || file.path == "README.md") {
            continue;
        }
        // The path becomes a local path and a URL: it must be a plain relative path that lies
        // where it was asked for.
        if (!isSafeRelativePath(file.path)) throw DownloadError{};
        if (nested ? file.path.rfind(prefix, 0) != 0 : file.path.find('/') != std::string::npos) {
            throw DownloadError{};
        }
        files.push_back(std::move(file));
    }
    return files;
}

Task<std::vector<HuggingFaceFile>> ModelHubClient::listFiles(std::string repository,
                                                             std::optional<std::string> subpath) {
    const auto url = listingURL(repository, subpath);
    auto request = [this, url](const runtime::CancelToken& token) {
        return http_.get(url, listingTimeout, token);
    };
    auto response = co_await runtime_.pool.run(std::move(request));
    if (response.status < 200 || response.status > 299) {
        throw HubResponseError(HubResponseError::Kind::badServerResponse,
                               "the model hub answered with status " + std::to_string(response.status));
    }
    co_return decodeListing(response.body, subpath);
}

Task<std::optional<std::int64_t>> ModelHubClient::remoteByteCount(std::string repository,
                                                                   std::optional<std::string> subpath) {
    std::vector<HuggingFaceFile> files;
    try {
        files = co_await listFiles(std::move(repository), std::move(subpath));
    } catch (...) {
        co_return std::nullopt;
    }
    const auto sum = listedByteCount(files);
    // A listing without sizes sums to 0, which would pass for a real total.
    if (sum < 1) co_return std::nullopt;
    co_return sum;
}

void ModelHubClient::postProgress(const DownloadProgress& progress, std::int64_t done,
                                  std::int64_t total) {
    if (!progress) return;
    // The divisor is at least 1, so an unknown total of 0 does not divide by zero. The fraction is
    // not capped: 500 bytes of a total of 0 give 500.
    const double fraction = static_cast<double>(done) / static_cast<double>(std::max<std::int64_t>(total, 1));
    runtime_.main.post([progress, fraction, done, total] { progress(fraction, done, total); });
}

Task<> ModelHubClient::downloadFile(std::string repository, std::string path,
                                    std::optional<std::int64_t> expectedSize, fs::path baseFolder,
                                    DownloadRun& run, std::int64_t bytesBefore,
                                    std::int64_t totalBytes, DownloadProgress progress) {
    co_await runtime::switchTo(runtime_.pool);
    if (!isSafeRelativePath(path)) throw DownloadError{};
    const fs::path destination = baseFolder / fs::path(path);
    fs::create_directories(destination.parent_path());  // throws on failure

    // From here on 0 means that the size is unknown; a listed size of 0 is treated the same way.
    const std::int64_t expected = std::max<std::int64_t>(expectedSize.value_or(0), 0);
    const std::int64_t existing = regularFileSize(destination);
    if (expected > 0 && existing == expected) {
        postProgress(progress, saturatingAdd(bytesBefore, expected), totalBytes);
        co_return;
    }
    // With 1000 bytes expected, 400 on disk are resumed and 1200 are deleted for a fresh start.
    // With an unknown size nothing is below 0, so the file is fetched from the beginning.
    const bool resume = existing > 0 && existing < expected;
    if (!resume) {
        std::error_code ec;
        if (fs::exists(fs::symlink_status(destination, ec))) fs::remove_all(destination);  // throws
    }
    if (run.isCancelled()) throw Cancelled{};

    auto child = launcher_.make(curlPath, curlArguments(resume, destination, fileURL(repository, path)));
    run.attach(child);
    try {
        child->launch();
    } catch (...) {
        run.detach();
        throw;
    }

    // A hub that sends more than the file may hold would fill the disk: stopped at the poll.
    const std::int64_t limit = expected > 0 ? expected : tuning_.unsizedLimitBytes;
    bool tooLarge = false;
    while (child->isRunning()) {
        // Two signals can stop the transfer: the flag of the run and the cancellation of the task
        // itself.
        if (run.isCancelled() || co_await runtime::isCancelled()) {
            // Also raises the flag when only the task was cancelled, so that the check after the
            // loop sees it.
            run.cancel();
            break;
        }
        const std::int64_t written = regularFileSize(destination);
        if (written > limit) {
            tooLarge = true;
            child->kill();
            break;
        }
        postProgress(progress, saturatingAdd(bytesBefore, written), totalBytes);
        bool stop = false;
        try {
            // A cancelled sleep throws. It is caught here so that the child is stopped and
            // detached below before the exception leaves.
            co_await runtime_.clock.sleep(pollInterval);
        } catch (const Cancelled&) {
            stop = true;
        }
        if (stop) {
            run.cancel();
            break;
        }
    }

    // Measured again, because curl may have written more since the last poll.
    const std::int64_t size = regularFileSize(destination);
    postProgress(progress, saturatingAdd(bytesBefore, size), totalBytes);
    const bool cancelled = run.isCancelled();
    run.detach();
    if (tooLarge) throw DownloadTooLarge(path, limit);
    // A complete file wins over a late cancellation or a bad exit status: the exact size is the
    // proof. The order of these checks decides which error the caller sees.
    if (expected > 0 && size == expected) co_return;
    if (cancelled) throw Cancelled{};
    if (size > limit) throw DownloadTooLarge(path, limit);  // curl ended between two polls
    const auto status = child->terminationStatus();
    if (!status || *status != 0) throw DownloadError{};
    // Without a known size, a zero exit status within the limit is all that can be checked.
    if (expected < 1) co_return;
    // curl reported success but the size differs, for example 900 of 1000 bytes. The partial file
    // stays, and a later call can resume it.
    throw DownloadError{};
}

}  // namespace lark
