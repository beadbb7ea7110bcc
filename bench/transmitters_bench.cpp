// The transmitter table's figures, as `name: value` lines:
//   update_us_10k        one message into a table of 10,000 known transmitters (mean of
//                        1,000,000, the IDs spread over the table; a third of them repeats)
//   update_us_1          the same with one transmitter, and the ratio
//   bytes_per_row        memory per known transmitter (heap growth over 100,000 rows with names)
//   list_1m_read_ms      reading a site's list of 1,000,000 rows from its file (as the listener
//                        does: IDs and names only), and the table taking it
//   list_1m_peak_mb      the heap at its highest meanwhile, and list_1m_kept_mb what stays
//   list_1m_window_read_ms  the same file as the window reads it (every line kept for a save)
//   kept_10k_write_ms    the record of 10,000 transmitters heard written (as at most once a
//                        second), and kept_10k_restore_ms read back into a table at a start
// Usage: transmitters-bench
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "capture/transmitter_store.hpp"
#include "capture/transmitters.hpp"

using namespace nira;

namespace {

receiver::EventBody event(capture::TransmitterId id, std::uint8_t dt) {
    return {0x01,
            static_cast<std::uint8_t>(id >> 16),
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            dt,
            0x00,
            0x12,
            0x34,
            0x56};
}

double updateMicroseconds(std::size_t transmitters, std::size_t messages) {
    capture::TransmitterTable table;
    std::mt19937 random(7);
    std::vector<receiver::EventBody> bodies;
    bodies.reserve(messages);
    for (std::size_t i = 0; i < messages; ++i) {
        const auto id = static_cast<capture::TransmitterId>(random() % transmitters) * 97U;
        bodies.push_back(event(id & 0xFFFFFFU, static_cast<std::uint8_t>(random() % 3)));
    }
    capture::TimePoint at = capture::WallClock::now();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& body : bodies) {
        at += std::chrono::milliseconds(1);
        table.onEvent(body, at);
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(messages);
}

}  // namespace

// What the heap holds, large blocks (mapped on their own) included.
std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The heap's highest point while `work` runs, looked at every millisecond.
template <typename Work>
std::size_t peakDuring(Work&& work) {
    std::atomic<bool> done{false};
    std::atomic<std::size_t> peak{heapInUse()};
    std::thread watch([&] {
        while (!done.load()) {
            peak.store(std::max(peak.load(), heapInUse()));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    work();
    done.store(true);
    watch.join();
    return std::max(peak.load(), heapInUse());
}

void millionRows() {
    const auto file = std::filesystem::temp_directory_path() /
                      ("nira7-bench-list-" + std::to_string(::getpid()) + ".csv");
    {
        std::ofstream out(file, std::ios::binary);
        out << "id,name,zone\r\n";
        for (capture::TransmitterId id = 0; id < 1'000'000; ++id) {
            out << capture::idText(id) << ",Transmitter " << id << " on floor " << id % 12 << ","
                << id % 40 << "\r\n";
        }
    }
    const double megabyte = 1024.0 * 1024.0;
    const std::size_t before = heapInUse();
    capture::TransmitterTable table;
    double ms = 0;
    const std::size_t peak = peakDuring([&] {
        const auto start = std::chrono::steady_clock::now();
        capture::ListProblems problems;
        capture::ListReading reading;
        reading.entriesOnly = true;
        table.applyList(capture::TransmitterList::read(file, problems, reading).entries());
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
    });
    std::printf(
        "list_1m_file_mb: %.1f\nlist_1m_read_ms: %.0f\nlist_1m_peak_mb: %.0f\n"
        "list_1m_kept_mb: %.0f\n",
        static_cast<double>(std::filesystem::file_size(file)) / megabyte, ms,
        static_cast<double>(peak - before) / megabyte,
        static_cast<double>(heapInUse() - before) / megabyte);
    const auto start = std::chrono::steady_clock::now();
    {
        capture::ListProblems problems;
        const capture::TransmitterList kept = capture::TransmitterList::read(file, problems);
        std::printf(
            "list_1m_window_read_ms: %.0f (%zu rows)\n",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count(),
            kept.entries().size());
    }
    std::filesystem::remove(file);
}

// What a start costs with 10,000 transmitters heard before.
void keptRecord() {
    capture::TransmitterTable table;
    const capture::TimePoint at = capture::WallClock::now();
    for (capture::TransmitterId id = 0; id < 10'000; ++id) {
        table.onEvent(event(id, 0), at);
    }
    const auto file = std::filesystem::temp_directory_path() /
                      ("nira7-bench-heard-" + std::to_string(::getpid()));
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    std::string error;
    const auto writeStart = Clock::now();
    const bool written = capture::writeKept(file, table, error);
    const auto written_at = Clock::now();
    std::string said;
    capture::TransmitterTable restored;
    const auto kept = capture::loadKept(file, said);
    if (kept) {
        capture::restoreKept(restored, *kept);
    }
    const auto restoredAt = Clock::now();
    std::printf("kept_10k_write_ms: %.1f\nkept_10k_restore_ms: %.1f\nkept_10k_rows: %zu%s\n",
                ms(written_at - writeStart), ms(restoredAt - written_at), restored.rows().size(),
                written ? "" : " (not written)");
    std::filesystem::remove(file);
}

int main() {
    const double many = updateMicroseconds(10'000, 1'000'000);
    const double one = updateMicroseconds(1, 1'000'000);
    std::printf("update_us_10k: %.3f\nupdate_us_1: %.3f\nupdate_ratio_10k_to_1: %.2f\n", many, one,
                many / one);

    const std::size_t before = heapInUse();
    {
        capture::TransmitterTable table;
        capture::TimePoint at = capture::WallClock::now();
        std::vector<capture::ListEntry> names;
        for (capture::TransmitterId id = 0; id < 100'000; ++id) {
            names.push_back({id, "Transmitter number " + std::to_string(id)});
        }
        table.applyList(names);
        names.clear();
        names.shrink_to_fit();
        for (capture::TransmitterId id = 0; id < 100'000; ++id) {
            table.onEvent(event(id, 0), at);
        }
        const std::size_t after = heapInUse();
        std::printf("bytes_per_row: %.0f\n",
                    static_cast<double>(after - before) / static_cast<double>(table.rows().size()));
    }
    millionRows();
    keptRecord();
    return 0;
}
