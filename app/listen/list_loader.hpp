#pragma once
// The site's list read beside the receiver: the port is open and answered before the list's
// rows are read, and a list of a million rows costs the receiver nothing meanwhile.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/transmitter_list.hpp"
#include "capture/transmitters.hpp"

namespace nira::listen {

class ListLoader {
  public:
    struct Result {
        capture::TransmitterTable table;  // the list's rows alone, made on the reading thread
        std::vector<capture::ListEntry> listed;  // its rows, in the table's order
        capture::ListProblems problems;
        std::string failure;  // the whole list could not be read after all
    };

    // Why the file cannot be a list at all (not a regular file, too large, unreadable, no "id"
    // column), found from its first line alone; empty when it may be one.
    static std::string refusal(const std::string& path);
    // A list this small is read before the port is opened, so that names apply from the first
    // message; a larger one is read beside the receiver.
    static constexpr std::uintmax_t kReadAtOnce = 1U << 20U;
    // Reads the list whole (a failure in `failure`); ListCancelled when `reading` says so.
    static Result read(const std::string& path, const capture::ListReading& reading);

    // Starts reading; `done` runs on the main thread once it is over (never after the loader is
    // gone).
    ListLoader(std::string path, std::function<void(Result)> done);
    ~ListLoader();
    ListLoader(const ListLoader&) = delete;
    ListLoader& operator=(const ListLoader&) = delete;

    bool finished() const { return finished_.load(); }
    // How far the reading is: bytes read and all.
    std::size_t done() const { return done_.load(); }
    std::size_t total() const { return total_.load(); }

  private:
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> finished_{false};
    std::atomic<std::size_t> done_{0};
    std::atomic<std::size_t> total_{0};
    std::shared_ptr<std::atomic<bool>> alive_;
    std::thread thread_;
};

}  // namespace nira::listen
