/*
 * Transcribes audio files one after another and writes each transcript as a text file beside its
 * source. enqueue appends jobs and starts a run unless one is active; run holds a speech lease
 * while jobs are waiting and gives them to process, which loads, transcribes, writes and records
 * the outcome on the job. Jobs are addressed by index, so a job must keep its position while it is
 * processed. After a wait, `life` tells the coroutines whether the queue still exists.
 */
#include "dictation/FileTranscriptionQueue.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/JsonFile.hpp"
#include "base/Localization.hpp"
#include "dictation/MediaFiles.hpp"

namespace lark {

namespace fs = std::filesystem;
using runtime::Task;

namespace {

constexpr TextPair cancelledText{"The transcription was cancelled.",
                                 "Die Transkription wurde abgebrochen."};
constexpr TextPair unknownFailureText{"The file couldn't be transcribed.",
                                      "Die Datei konnte nicht transkribiert werden."};
// {0} the text file's name, {1} its folder's name.
constexpr TextPair noPermissionText{
    "You don't have permission to save the file “{0}” in the folder “{1}”.",
    "Keine Berechtigung, die Datei „{0}“ im Ordner „{1}“ zu sichern."};
constexpr TextPair noSpaceText{
    "The file “{0}” couldn't be saved because there isn't enough space.",
    "Die Datei „{0}“ konnte nicht gesichert werden, weil nicht genügend Speicherplatz frei ist."};
constexpr TextPair notSavedText{"The file “{0}” couldn't be saved in the folder “{1}”.",
                                "Die Datei „{0}“ konnte nicht im Ordner „{1}“ gesichert werden."};

// The most numbered names ("Talk 2.txt" …) tried before the queue gives up on a folder.
constexpr int lastNumber = 9999;

// A transcript that could not be written; what() is the text to show.
struct TranscriptWriteError : std::runtime_error {
    TranscriptWriteError(const fs::path& file, std::error_code error)
        : std::runtime_error(describe(file, error)) {}

    static std::string describe(const fs::path& file, std::error_code error) {
        // The general text is the fallback for any other error. noSpaceText has no {1}; fmt
        // ignores the surplus argument.
        const TextPair* text = &notSavedText;
        if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
            error == std::errc::read_only_file_system) {
            text = &noPermissionText;
        } else if (error == std::errc::no_space_on_device || error.value() == EDQUOT) {
            // An exhausted disk quota is reported as lack of space. std::errc has no name for it,
            // hence the comparison with the raw value.
            text = &noSpaceText;
        }
        return fmt::format(fmt::runtime(localizedText(*text)), file.filename().string(),
                           file.parent_path().filename().string());
    }
};

// The message of a failed job, in the user's language where this system has its own text.
std::string failureText(const std::exception_ptr& error) {
    // Rethrowing lets the handlers choose by type. They are tried in order, so the one for
    // std::exception has to stay behind the specific ones.
    try {
        std::rethrow_exception(error);
    } catch (const runtime::Cancelled&) {
        return localizedText(cancelledText);
    } catch (const FileWriteError&) {
        return localizedText(FileWriteError::text);
    } catch (const platform::MediaError& e) {
        return localizedText(e.what(), e.german());
    } catch (const std::exception& e) {
        // TranscriptWriteError arrives here, its text already localized when it was thrown.
        return e.what();
    } catch (...) {
        return localizedText(unknownFailureText);
    }
}

// Must be called straight after the failed system call, before another one overwrites errno.
std::error_code lastError() { return {errno, std::generic_category()}; }

}  // namespace

FileTranscriptionQueue::FileTranscriptionQueue(runtime::Executor& main, runtime::Executor& pool,
                                               platform::MediaDecoder& decoder)
    : main_(main), pool_(pool), decoder_(decoder) {}

FileTranscriptionQueue::~FileTranscriptionQueue() { running_.cancel(); }

void FileTranscriptionQueue::enqueue(const std::vector<fs::path>& urls, EngineLeases& engines,
                                     SpeechChoice language) {
    auto files = audioFiles(urls);
    if (!files.empty()) {
        jobs_.mutate([&](std::vector<FileJob>& jobs) {
            for (auto& file : files) {
                jobs.push_back(FileJob{Uuid::random(), std::move(file), FileJobState::waiting()});
            }
        });
    }
    // A running loop keeps the engines and language it was started with, so files added meanwhile
    // are transcribed with that language and not with the one passed here.
    if (isWorking_.get()) return;  // the running loop finds the new jobs
    // Set before the run gets its first turn, so that a second enqueue in between does not start
    // another loop.
    isWorking_ = true;
    running_ = runtime::spawn(main_, run(engines, language, life_));
}

Task<> FileTranscriptionQueue::run(EngineLeases& engines, SpeechChoice language, Liveness life) {
    // The run starts on a later turn of the main executor: the queue may be gone by then.
    if (life.expired()) co_return;
    for (;;) {
        auto lease = engines.acquire(Engines::speechOnly());
        // The search starts afresh after each job, because files may be added during the wait.
        // process takes its job out of the waiting state, which moves the loop forward.
        while (const auto index = firstWaiting()) {
            co_await process(*index, engines.speech(), language, life);
            // Returning here destroys the lease, which lets go of the speech engine without asking
            // for its unload.
            if (life.expired() || co_await runtime::isCancelled()) co_return;
        }
        // Unloaded now, or by the last other flow that still uses the model.
        co_await engines.release(lease, Engines::speechOnly());
        if (life.expired()) co_return;
        // isWorking_ was still true during the unload, so an enqueue at that time left its files
        // to this loop. No wait stands between this test and clearing the flag, so nothing else on
        // the main executor can add a file unnoticed.
        if (!firstWaiting()) break;  // else files arrived during the unload
    }
    isWorking_ = false;
}

Task<> FileTranscriptionQueue::process(std::size_t index, SpeechRouter& router,
                                       SpeechChoice language, Liveness life) {
    setState(index, FileJobState::working());
    // A copy, since jobs added during the waits below may reallocate the vector and leave a
    // reference dangling.
    const fs::path source = jobs_.get()[index].url;
    std::exception_ptr failure;
    fs::path written;
    try {
        auto samples = co_await loadSamples(source, decoder_, pool_);
        if (life.expired()) co_return;
        auto code = languageCode(language);
        const auto text = co_await router.whisper().transcribe(std::move(samples), std::move(code),
                                                               /*lockLanguage=*/false,
                                                               /*noFallback=*/false);
        if (life.expired()) co_return;
        written = writeTranscript(source, text);
    } catch (...) {
        // Kept rather than handled here: the error can arrive after the queue is gone, so the test
        // of `life` below has to come before setState touches a member.
        failure = std::current_exception();
    }
    if (life.expired()) co_return;
    if (failure) {
        setState(index, FileJobState::failed(failureText(failure)));
    } else {
        setState(index, FileJobState::done(), std::move(written));
    }
}

void FileTranscriptionQueue::setState(std::size_t index, FileJobState state, fs::path transcript) {
    const auto& job = jobs_.get()[index];
    // An unchanged job causes no notification.
    if (job.state == state && job.transcript == transcript) return;
    jobs_.mutate([&](std::vector<FileJob>& jobs) {
        jobs[index].state = std::move(state);
        jobs[index].transcript = std::move(transcript);
    });
}

// Scanning from the front handles files in the order they were added.
std::optional<std::size_t> FileTranscriptionQueue::firstWaiting() const {
    const auto& jobs = jobs_.get();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].state.is(FileJobState::Case::waiting)) return i;
    }
    return std::nullopt;
}

namespace {

// lstat looks at the entry itself, so even a symbolic link that leads nowhere counts as a taken
// name. A missing entry is the ordinary answer "free" and leaves `error` alone; other failures are
// passed on through it.
std::optional<struct stat> entryAt(const fs::path& path, std::error_code& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return st;
    if (errno != ENOENT) error = lastError();
    return std::nullopt;
}

}  // namespace

// "Talk.mp3" gives "Talk.txt" for number 1 and "Talk 2.txt" for number 2. "Talk.wav" in the same
// folder leads to the same names, which is why the caller has to check who owns one.
fs::path transcriptPath(const fs::path& source, int number) {
    const auto stem = source.stem().string();
    return source.parent_path() /
           (number <= 1 ? stem + ".txt" : fmt::format("{} {}.txt", stem, number));
}

fs::path FileTranscriptionQueue::writeTranscript(const fs::path& source, const std::string& text) {
    // Device, inode, size and modification time together show whether a file is still the one the
    // queue wrote; an edit or a replacement changes at least one of them in the ordinary case.
    const auto identity = [](const struct stat& st) {
        return FileIdentity{static_cast<std::uintmax_t>(st.st_dev),
                            static_cast<std::uintmax_t>(st.st_ino),
                            static_cast<std::intmax_t>(st.st_size), st.st_mtim};
    };
    for (int number = 1; number <= lastNumber; ++number) {
        const auto candidate = transcriptPath(source, number);
        std::error_code error;
        const auto existing = entryAt(candidate, error);
        if (error) throw TranscriptWriteError(candidate, error);
        if (existing) {
            // Only this source's own transcript, as the queue left it, is replaced.
            const auto own = written_.find(candidate);
            // Transcribing Talk.mp3 again replaces Talk.txt as long as it is unchanged. Once the
            // user has edited it, its size or time differs and the search moves on to "Talk
            // 2.txt".
            if (own == written_.end() || own->second.source != source ||
                !(own->second.identity == identity(*existing))) {
                continue;
            }
        }
        // `keep` makes the write fail with file_exists if the name was taken after the check
        // above, and the loop then tries the next number instead of overwriting that file.
        error = writeFileAtomically(candidate, text,
                                    existing ? ExistingFile::replace : ExistingFile::keep);
        if (error == std::errc::file_exists) continue;  // someone else's file appeared meanwhile
        if (error) throw TranscriptWriteError(candidate, error);
        // The identity is read after the write, because writing gives the file new values. A
        // failure here is not thrown, as the transcript is already saved.
        if (const auto now = entryAt(candidate, error)) {
            written_[candidate] = Written{source, identity(*now)};
        } else {
            // With no identity on record, a later run treats the file as foreign and picks another
            // name.
            written_.erase(candidate);
        }
        return candidate;
    }
    // Every numbered name was taken. The error names the first one, and file_exists selects the
    // general "couldn't be saved" text.
    throw TranscriptWriteError(transcriptPath(source), std::make_error_code(std::errc::file_exists));
}

}  // namespace lark
