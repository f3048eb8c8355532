#pragma once
// All traffic with the model hub: listing a repository's files with their exact sizes through the
// hub's JSON interface, and fetching one file at a time with the curl program as a child process
// (resume, retries, a stall limit, size polling for progress, cancellation that kills the child,
// and an exact-size check at the end).

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "models/DownloadRun.hpp"
#include "platform/ChildProcess.hpp"
#include "platform/HttpClient.hpp"
#include "runtime/Runtime.hpp"

namespace lark {

// One file of a repository listing.
struct HuggingFaceFile {
    std::string path;                 // from the repository root, folders separated by "/"
    std::optional<std::int64_t> size;  // bytes
    std::string type;                 // "file" for files
    bool operator==(const HuggingFaceFile&) const = default;
};

// The download did not finish: curl failed, the file is not complete, the listing lacks a file
// or names a path that cannot be stored safely.
// Its text is the user's language of the moment it is thrown.
struct DownloadError : std::runtime_error {
    DownloadError();
    static constexpr const char* english =
        "The download did not finish. Check your connection and try again.";
    static constexpr const char* german =
        "Der Download wurde nicht fertig. Prüfe die Verbindung und versuche es erneut.";

protected:
    explicit DownloadError(const std::string& what) : std::runtime_error(what) {}
};

// A file grew past the size it may have: its listed size, or the limit for a file listed
// without one. Its transfer was stopped.
struct DownloadTooLarge : DownloadError {
    DownloadTooLarge(std::string path, std::int64_t limit);
    std::string path;
    std::int64_t limit;
};

// A listing that got no usable answer from the hub.
struct HubResponseError : std::runtime_error {
    enum class Kind { badServerResponse, undecodable };
    HubResponseError(Kind k, const std::string& what) : std::runtime_error(what), kind(k) {}
    Kind kind;
};

// True for the cancellation of a task (and nothing else: DownloadError is a failure).
bool isCancellation(const std::exception_ptr& error);

// "1.27 GB" / "422 MB" in the given locale ("en_US", "de_DE"); decimal units, halves up.
std::string formatBytes(std::int64_t bytes, const std::string& locale);

// a + b, held at the largest value instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);
// The sum of the listed sizes (an entry without a size counts 0), saturating.
std::int64_t listedByteCount(const std::vector<HuggingFaceFile>& files);

// Percent-encodes with the URL-path character set ("/" stays).
std::string percentEncodePath(const std::string& path);

// A relative path of plain components: UTF-8, no empty, "." or ".." component, no control
// character, no backslash, not absolute.
bool isSafeRelativePath(const std::string& path);

// What curl is told about retries and stalls, and how large a file listed without a size may
// grow; tests of failures lower them.
struct CurlTuning {
    int retries = 30;
    int retryDelaySeconds = 2;
    int speedLimitBytesPerSecond = 80000;
    int speedTimeSeconds = 25;
    std::int64_t unsizedLimitBytes = 4'000'000'000;  // above the largest model file
};

// (fraction, bytes done, total bytes), on the main thread.
using DownloadProgress = std::function<void(double, std::int64_t, std::int64_t)>;

class ModelHubClient {
public:
    static constexpr const char* curlPath = "/usr/bin/curl";
    static constexpr runtime::Duration pollInterval = std::chrono::milliseconds(400);
    static constexpr std::chrono::seconds listingTimeout{120};

    // `base` is the hub's address, ending in "/".
    ModelHubClient(std::string base, platform::HttpClient& http, platform::ProcessLauncher& launcher,
                   runtime::Runtime runtime, CurlTuning tuning = {});

    // The repository's files in the hub's order, without ".gitattributes" and "README.md". With a
    // subpath, the whole tree under it, every entry lying under it; without, the top level only.
    runtime::Task<std::vector<HuggingFaceFile>> listFiles(std::string repository,
                                                          std::optional<std::string> subpath);

    // The sum of the listed sizes; none when the listing fails or the sum is below 1.
    runtime::Task<std::optional<std::int64_t>> remoteByteCount(std::string repository,
                                                                std::optional<std::string> subpath);

    // Fetches one file to baseFolder/path, resuming a shorter partial file. A file that grows
    // past its expected size (without one, past the tuning's limit) is stopped at the next poll.
    // Throws DownloadError (DownloadTooLarge for that), runtime::Cancelled, or the error of a file
    // operation or of the launch.
    runtime::Task<> downloadFile(std::string repository, std::string path,
                                 std::optional<std::int64_t> expectedSize,
                                 std::filesystem::path baseFolder, DownloadRun& run,
                                 std::int64_t bytesBefore, std::int64_t totalBytes,
                                 DownloadProgress progress);

    // The URLs and the curl arguments, as they are sent.
    std::string listingURL(const std::string& repository,
                           const std::optional<std::string>& subpath) const;
    std::string fileURL(const std::string& repository, const std::string& path) const;
    std::vector<std::string> curlArguments(bool resume, const std::filesystem::path& destination,
                                           const std::string& url) const;

    // Decodes a listing body; throws HubResponseError or DownloadError (an unsafe path).
    static std::vector<HuggingFaceFile> decodeListing(const std::string& body,
                                                      const std::optional<std::string>& subpath);

private:
    void postProgress(const DownloadProgress& progress, std::int64_t done, std::int64_t total);

    std::string base_;
    platform::HttpClient& http_;
    platform::ProcessLauncher& launcher_;
    runtime::Runtime runtime_;
    CurlTuning tuning_;
};

}  // namespace lark
