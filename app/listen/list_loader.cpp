/*
 * Reads a site's transmitter list off the main thread and hands the result back on it. refusal
 * reads only the header and returns the thrown message, if any. read reads the entries into a
 * Result and turns every failure except cancellation into its failure text. The constructor starts
 * a thread that calls read with a progress callback, which publishes the position into atomics and
 * asks whether to go on. When the read ends, the thread posts done to the main-thread queue behind
 * a shared alive flag, which the destructor clears before cancelling and joining.
 */
#include "list_loader.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "listen_support.hpp"
#include "platform/main_thread.hpp"

namespace nira::listen {

std::string ListLoader::refusal(const std::string& path) {
    // Problems are dropped, and only a thrown exception refuses the file, so an empty return means
    // the header raised nothing.
    capture::ListProblems ignored;
    capture::ListReading reading;
    reading.headerOnly = true;
    try {
        capture::TransmitterList::read(path, ignored, reading);
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

ListLoader::Result ListLoader::read(const std::string& path, const capture::ListReading& reading) {
    Result result;
    // A copy with entriesOnly set, so the caller's reading, its progress callback included, is
    // passed on as given.
    capture::ListReading entriesOnly = reading;
    entriesOnly.entriesOnly = true;
    try {
        result.listed =
            capture::TransmitterList::read(path, result.problems, entriesOnly).entries();
        result.table.applyList(result.listed);
    } catch (const capture::ListCancelled&) {
        // Cancellation reaches the caller instead of becoming a failure, so the loader's thread
        // can leave without posting anything.
        throw;
    } catch (const std::exception& e) {
        result.failure = e.what();
    }
    return result;
}

ListLoader::ListLoader(std::string path, std::function<void(Result)> done)
    : alive_(std::make_shared<std::atomic<bool>>(true)) {
    thread_ = quietThread(
        [this, path = std::move(path), done = std::move(done), alive = alive_]() mutable {
            capture::ListReading reading;
            // Runs on the reading thread: it stores bytes read and the total, and returns false
            // once the destructor has set cancelled_.
            reading.progress = [this](std::size_t at, std::size_t all) {
                done_.store(at);
                total_.store(all);
                return !cancelled_.load();
            };
            Result result;
            try {
                result = read(path, reading);
            } catch (const capture::ListCancelled&) {
                // A cancelled read posts nothing and leaves finished_ false.
                return;
            }
            finished_.store(true);
            platform::MainThreadQueue::instance().post(
                [alive = std::move(alive), done = std::move(done),
                 result = std::make_shared<Result>(std::move(result))]() mutable {
                    if (alive->load()) {
                        done(std::move(*result));
                    }
                });
        });
}

ListLoader::~ListLoader() {
    // Only the main thread runs the posted call, and it is here: once false, it never runs.
    alive_->store(false);
    cancelled_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace nira::listen
