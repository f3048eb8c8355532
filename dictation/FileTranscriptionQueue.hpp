#pragma once
// The queue of the files window: dropped or chosen audio and video files (and the supported files
// inside dropped folders) become jobs, which are transcribed one at a time; each transcript is
// written to a text file beside its source. Jobs are kept, in the order of arrival, for the life
// of the process. Belongs to the main thread; decoding runs on the worker pool and recognition on
// the speech engine's worker.
//
// The text file takes the source's name with its last extension replaced by "txt". A file of that
// name is replaced only when this queue wrote it for the same source and nobody changed it since;
// otherwise the transcript goes to "<name> 2.txt" (then 3, …), so neither a user's own file nor
// the transcript of another source of the same name is ever lost.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/SpeechChoice.hpp"
#include "base/Uuid.hpp"
#include "dictation/EngineLeases.hpp"
#include "platform/MediaDecoder.hpp"
#include "runtime/Observable.hpp"
#include "runtime/Spawn.hpp"

namespace lark {

// Where a job stands; `failed` carries the message shown for it. Equal when the case and the
// message are.
class FileJobState {
public:
    enum class Case { waiting, working, done, failed };

    FileJobState() = default;
    static FileJobState waiting() { return FileJobState(Case::waiting, {}); }
    static FileJobState working() { return FileJobState(Case::working, {}); }
    static FileJobState done() { return FileJobState(Case::done, {}); }
    static FileJobState failed(std::string message) {
        return FileJobState(Case::failed, std::move(message));
    }

    Case kind() const { return case_; }
    bool is(Case c) const { return case_ == c; }
    // The failure's message; empty for the other cases.
    const std::string& message() const { return message_; }

    bool operator==(const FileJobState&) const = default;

private:
    FileJobState(Case c, std::string message) : case_(c), message_(std::move(message)) {}
    Case case_ = Case::waiting;
    std::string message_;
};

struct FileJob {
    Uuid id;  // new for every job
    std::filesystem::path url;
    FileJobState state;
    // The text file the transcript went to; empty until the job is done.
    std::filesystem::path transcript;
    bool operator==(const FileJob&) const = default;
};

// The name of the transcript of `source` in its folder: the source's name with its last extension
// replaced by "txt" ("Talk.m4a" -> "Talk.txt", "notes" -> "notes.txt"), numbered from 2 on
// ("Talk 2.txt") when that name is taken by someone else's file.
std::filesystem::path transcriptPath(const std::filesystem::path& source, int number = 1);

class FileTranscriptionQueue {
public:
    // `main` runs the queue's loop; `pool` decodes.
    FileTranscriptionQueue(runtime::Executor& main, runtime::Executor& pool,
                           platform::MediaDecoder& decoder);
    ~FileTranscriptionQueue();
    FileTranscriptionQueue(const FileTranscriptionQueue&) = delete;
    FileTranscriptionQueue& operator=(const FileTranscriptionQueue&) = delete;

    // Every job since the queue was made, in the order of arrival; never removed or reordered.
    const runtime::Observable<std::vector<FileJob>>& jobs() const { return jobs_; }
    // True from the moment a run starts until it ends.
    const runtime::Observable<bool>& isWorking() const { return isWorking_; }

    // Appends one waiting job per supported file among `urls` (folders searched recursively;
    // unsupported and missing paths dropped) and, when no run is going, starts one with these
    // engines and language; a running loop picks the new jobs up with its own engines and
    // language. Never fails. The engines must outlive the run, which holds a lease on the speech
    // engine while it works.
    void enqueue(const std::vector<std::filesystem::path>& urls, EngineLeases& engines,
                 SpeechChoice language);

private:
    // Expires when the queue goes: work that has waited checks it before touching the queue.
    using Liveness = std::weak_ptr<const void>;

    // Works through the waiting jobs, then lets go of the speech model, asking for its unload;
    // goes on while jobs arrived during the unload.
    runtime::Task<> run(EngineLeases& engines, SpeechChoice language, Liveness life);
    // Decodes, transcribes and writes one job; its failure becomes the job's state.
    runtime::Task<> process(std::size_t index, SpeechRouter& router, SpeechChoice language,
                            Liveness life);
    void setState(std::size_t index, FileJobState state, std::filesystem::path transcript = {});
    std::optional<std::size_t> firstWaiting() const;

    // Writes the transcript of `source` and returns the file it went to; throws what keeps it from
    // being written.
    std::filesystem::path writeTranscript(const std::filesystem::path& source, const std::string& text);

    // What tells one version of a file from another.
    struct FileIdentity {
        std::uintmax_t device = 0;
        std::uintmax_t inode = 0;
        std::intmax_t size = 0;
        std::timespec modified{};
        bool operator==(const FileIdentity& o) const {
            return device == o.device && inode == o.inode && size == o.size &&
                   modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
        }
    };
    struct Written {
        std::filesystem::path source;
        FileIdentity identity;
    };

    runtime::Executor& main_;
    runtime::Executor& pool_;
    platform::MediaDecoder& decoder_;
    runtime::Observable<std::vector<FileJob>> jobs_;
    runtime::Observable<bool> isWorking_{false};
    std::map<std::filesystem::path, Written> written_;  // the text files written since made
    runtime::TaskHandle running_;
    std::shared_ptr<const void> life_ = std::make_shared<int>(0);
};

}  // namespace lark
