#pragma once
// A model hub on 127.0.0.1 for download tests: repository listings and files (with Range
// support), plus the misbehaviour a test asks for — a status, a body that is not JSON, a slow
// body, one without a length, a connection dropped after some bytes, a body shorter or longer
// than the listing says. Every request is logged.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace lark::test {

// Content of n bytes that no two seeds share and that shows where a resumed body went wrong.
inline std::string pattern(std::size_t n, char seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13 + seed) % 26);
    return s;
}

// One file of a small model: where it lies in the hub and its content.
struct HubFile {
    std::string repository;
    std::string path;  // in the repository
    std::string content;
};

class FakeHub {
public:
    struct File {
        std::string content;
        std::optional<std::int64_t> listedSize;  // what the listing says; default: the real size
        int status = 200;                        // e.g. 404 or 500
        std::size_t dropAfter = 0;               // >0: close the connection after this many bytes
        std::chrono::milliseconds delayPerChunk{0};  // slow body: one chunk per delay
        std::size_t slowChunk = 1024;                // the slow body's chunk
        bool chunked = false;                        // sent without a length, in chunks
    };

    FakeHub() {
        server_.Get(R"(/api/models/(.+)/tree/main(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
            log(req);
            std::lock_guard lock(mutex_);
            const std::string repo = req.matches[1];
            std::string sub = req.matches.size() > 2 ? std::string(req.matches[2]) : "";
            if (!sub.empty()) sub = sub.substr(1);
            if (auto it = listingStatus.find(repo); it != listingStatus.end()) {
                res.status = it->second;
                res.set_content(listingBody.count(repo) ? listingBody[repo] : "", "application/json");
                return;
            }
            if (auto it = listingBody.find(repo); it != listingBody.end()) {
                res.set_content(it->second, "application/json");
                return;
            }
            nlohmann::json list = nlohmann::json::array();
            const std::string prefix = repo + "/";
            for (const auto& [key, file] : files) {
                if (key.rfind(prefix, 0) != 0) continue;
                const std::string path = key.substr(prefix.size());
                if (!sub.empty() ? path.rfind(sub + "/", 0) != 0 : path.find('/') != std::string::npos) continue;
                nlohmann::json entry{{"type", "file"}, {"path", path}};
                entry["size"] = file.listedSize ? nlohmann::json(*file.listedSize)
                                                : nlohmann::json(static_cast<std::int64_t>(file.content.size()));
                list.push_back(entry);
            }
            res.set_content(list.dump(), "application/json");
        });
        server_.Get(R"(/(.+)/resolve/main/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            log(req);
            std::unique_lock lock(mutex_);
            const std::string key = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
            auto it = files.find(key);
            if (it == files.end()) {
                res.status = 404;
                return;
            }
            const File file = it->second;
            lock.unlock();
            if (file.status != 200) {
                res.status = file.status;
                return;
            }
            // Range requests ("bytes=N-") are answered by the server library itself: 206 with the
            // tail, 416 past the end.
            auto body = std::make_shared<std::string>(file.content);
            const std::size_t limit = file.dropAfter ? std::min(file.dropAfter, body->size()) : body->size();
            auto provide = [this, body, limit, file](std::size_t at, std::size_t, httplib::DataSink& sink) {
                if (at >= limit) {
                    if (!file.chunked || file.dropAfter) return false;  // drop the connection
                    sink.done();
                    return true;
                }
                if (file.delayPerChunk.count() > 0) {
                    for (auto waited = std::chrono::milliseconds(0); waited < file.delayPerChunk && !stopping_;
                         waited += std::chrono::milliseconds(10)) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                    if (stopping_) return false;
                }
                const std::size_t n = std::min<std::size_t>(file.delayPerChunk.count() > 0 ? file.slowChunk : 65536, limit - at);
                return sink.write(body->data() + at, n);
            };
            if (file.chunked) {
                res.set_chunked_content_provider("application/octet-stream",
                                                 [provide](std::size_t at, httplib::DataSink& sink) {
                                                     return provide(at, 0, sink);
                                                 });
            } else {
                res.set_content_provider(body->size(), "application/octet-stream", provide);
            }
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeHub() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    void addFile(const std::string& repository, const std::string& path, File file) {
        std::lock_guard lock(mutex_);
        files[repository + "/" + path] = std::move(file);
    }
    void setListing(const std::string& repository, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        listingBody[repository] = std::move(body);
        if (status != 200) listingStatus[repository] = status;
    }
    // The listing of the repository's files again, after setListing.
    void clearListing(const std::string& repository) {
        std::lock_guard lock(mutex_);
        listingBody.erase(repository);
        listingStatus.erase(repository);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> rangeHeaders() const {
        std::lock_guard lock(mutex_);
        return ranges_;
    }

private:
    void log(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        requests_.push_back(req.path);
        if (req.has_header("Range")) ranges_.push_back(req.get_header_value("Range"));
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, File> files;
    std::map<std::string, std::string> listingBody;
    std::map<std::string, int> listingStatus;
    std::vector<std::string> requests_;
    std::vector<std::string> ranges_;
};

}  // namespace lark::test
