/*
 * Reports start-up figures when NIRA7_REPORT_FIRST_FRAME is set. An event filter on the window
 * waits for the first paint event, then queues a zero-delay timer. That timer prints the
 * steady-clock time, the resident memory in KB and that memory split by mapping, then ends the
 * event loop with code 0. Without the variable, nothing is installed.
 */
#include "ui/first_frame.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>
#include <QWidget>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace nira::ui {

namespace {

long residentKb() {
#ifdef __linux__
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    // statm's second field is resident pages, converted to KB: 5000 pages with 4096-byte pages
    // give 5000 × 4 = 20000.
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
#else
    return 0;
#endif
}

// Resident memory by what it maps (a library, a font file, the heap): where the program's
// memory above a bare window's goes.
std::string residentByMapping() {
    std::string shown;
#ifdef __linux__
    std::ifstream smaps("/proc/self/smaps");
    std::map<std::string, long> byName;
    std::string line;
    std::string name;
    while (std::getline(smaps, line)) {
        // An Rss line adds its kB to the mapping named by the most recent header line.
        if (line.rfind("Rss:", 0) == 0) {
            byName[name] += std::atol(line.c_str() + 4);
        } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) != 0 &&
                   line.find('-') < line.find(' ')) {
            // "start-end perms offset dev inode   path"
            const auto path = line.find('/');
            const auto bracket = line.find('[');
            // The name is taken from the path, or from a bracketed tag such as [heap]; a mapping
            // with neither counts as [anonymous].
            name = path != std::string::npos      ? line.substr(path)
                   : bracket != std::string::npos ? line.substr(bracket)
                                                  : "[anonymous]";
            // Only the last path part is kept: "/usr/lib/libfoo.so" becomes "libfoo.so". A
            // bracketed name has no '/', so rfind gives npos, npos + 1 is 0, and the whole name
            // stays.
            name = name.substr(name.rfind('/') + 1);
        }
    }
    for (const auto& [mapped, kb] : byName) {
        // Mappings under 64 kB are left out; the rest print in name order because the map is
        // sorted.
        if (kb >= 64) {
            shown += " " + mapped + "=" + std::to_string(kb);
        }
    }
#endif
    return shown;
}

// Not inlined: analyser-bench's instruction count ends where it is called.
[[gnu::noinline]] long long firstFrameSteadyNs() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

class FirstFrame : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            // seen_ limits the report to the first paint event only.
            seen_ = true;
            // Once the paint is done and on its way to the screen.
            QTimer::singleShot(0, this, [] {
                const long long now = firstFrameSteadyNs();
                const long resident = residentKb();
                std::printf("first_frame_steady_ns: %lld\nrss_kb: %ld\nrss_kb_by_mapping:%s\n", now,
                            resident, residentByMapping().c_str());
                std::fflush(stdout);
                QCoreApplication::exit(0);
            });
        }
        // The event is passed on, so the paint itself still happens.
        return QObject::eventFilter(watched, event);
    }

  private:
    bool seen_ = false;
};

}  // namespace

void reportFirstFrameIfAsked(QWidget& window) {
    if (std::getenv("NIRA7_REPORT_FIRST_FRAME") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
        return;
    }
    // The filter is a child of the window and is deleted with it.
    window.installEventFilter(new FirstFrame(&window));
}

}  // namespace nira::ui
