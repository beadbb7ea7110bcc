// The analyser's figures, as `name: value` lines:
//   startup_ms           the program (nira7-analyser, offscreen, an empty home) from before its
//                        start to its window's first frame, median of 9
//   append_first_us      one log line appended to an empty log (median)
//   append_1m_us         the same with 1,000,000 lines in the log, the view scrolled up (median),
//                        and the ratio
//   append_follow_*_us   an append that scrolls the view to it, at 1,000 and 1,000,000 lines
//   bytes_per_line       memory growth per line at 1,000,000 lines
//   ack_p50_ms/p99_ms    the simulator's time from a message's last byte to its "<", with the
//                        window listening, for 2000 event messages 45 ms apart (the handler's
//                        40 ms wait is the floor by design); half-way two messages go out
//                        together and neither is answered (acks_missing: 2), as a receiver's
//                        burst would, and the times after them stay what they are
//   cpu_ms_per_msg       the analyser's CPU time (all its threads, and the window's own) per
//                        received message meanwhile, the window idling in its event loop
//   repainted_px_*       what a message repaints, in pixels, in all and by control
//   rss_after_start_mb   its resident memory then; bare_window_* the same of a bare Qt window (a
//                        label, bench/bare_window.cpp) started in turn with it, and the ratios;
//   rss_above_bare_kb    where the program's memory above the bare window's is, by mapping
//   stock_window_*       the same of the window's controls built from stock Qt alone
//   startup_instructions_millions  the instructions each runs to its first frame (callgrind,
//                        when valgrind is installed), and the ratio: the start's figure that a
//                        busy machine leaves alone; also of the window's controls built from
//                        stock Qt alone (bench/stock_window.cpp), Qt's own share of the start
//   wakeups_per_msg      context switches per message, all threads and by thread
//   plain_text_edit_*    the CPU per line of a plain QPlainTextEdit given the same lines at the
//                        same pace in this process, and the analyser's ratio to it
//   idle_wakeups_per_s   wake-ups of all threads listening to a quiet receiver, and
//   gone_wakeups_per_s   in the 5 s after it is gone (the loss told)
//   transmitters_*       (part "transmitters") the CPU per message with the window listening as
//                        above, and again with a site list of 5,000 transmitters loaded and the
//                        events coming from all of them in turn, the transmitters window
//                        hidden, then shown; each with its ratio to the first and the table's
//                        model resets meanwhile (0); and the window's own cost per message,
//                        hidden and shown, for 100,000 messages over 5,000 handed to it
//                        directly (a burst: the view follows twice a second)
//   transmitters_window_paced_*  the window's own CPU per message at the given pace, hidden, shown,
//                        and shown sorted by last heard (changed rows move to the top)
// Usage: analyser-bench [event count] [interval ms] [listen|append|startup|transmitters|
//                                                   transmitters-window (the window's part only)]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_process.hpp"
#include "temp_dir.hpp"
#include "ui/application.hpp"
#include "ui/desktop.hpp"
#include "ui/log_view.hpp"
#include "ui/main_form.hpp"
#include "ui/transmitters_window.hpp"

using namespace nira;

namespace {

// Quiet: no sounds, no message boxes while measuring.
class QuietDesktop : public ui::Desktop {
  public:
    void messageBeep(unsigned) override {}
    void bringToFront(QWidget*) override {}
    void showException(const QString& text) override {
        std::fprintf(stderr, "analyser-bench: %s\n", text.toLocal8Bit().constData());
    }
};

long residentBytes() {
    long pages = 0;
    long resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

double cpuMs() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Counts the pixels painted per control while it is installed, to see what a message repaints.
class PaintCensus : public QObject {
  public:
    std::map<std::string, long> paints;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const QString name = watched->objectName();
            long pixels = 0;
            for (const QRect& part : static_cast<QPaintEvent*>(event)->region()) {
                pixels += static_cast<long>(part.width()) * part.height();
            }
            const QString parent =
                watched->parent() != nullptr ? watched->parent()->objectName() : QString();
            paints[(name.isEmpty() ? parent + "/" + watched->metaObject()->className() : name)
                       .toStdString()] += pixels;
        }
        return false;
    }
};

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Context switches (voluntary and not) of each live thread, by thread id, with its name: how
// often each one woke.
struct ThreadSwitches {
    std::map<std::string, std::pair<std::string, long>> byId;

    static ThreadSwitches now() {
        ThreadSwitches seen;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream status(task.path() / "status");
            std::string line;
            std::string name;
            long switches = 0;
            while (std::getline(status, line)) {
                if (line.rfind("Name:", 0) == 0) {
                    name = line.substr(line.find_first_not_of(" \t", 5));
                } else if (line.find("ctxt_switches:") != std::string::npos) {
                    switches += std::atol(line.c_str() + line.find(':') + 1);
                }
            }
            seen.byId[task.path().filename().string()] = {name, switches};
        }
        return seen;
    }

    // Switches since `before`, in all and by thread name, per `per` (threads that ended are gone
    // from both counts).
    std::string since(const ThreadSwitches& before, double per, double& total) const {
        std::map<std::string, double> byName;
        total = 0;
        for (const auto& [id, named] : byId) {
            const auto old = before.byId.find(id);
            const long start = old != before.byId.end() ? old->second.second : 0;
            const double woke = static_cast<double>(named.second - start) / per;
            byName[named.first] += woke;
            total += woke;
        }
        std::string text;
        for (const auto& [name, woke] : byName) {
            char part[96];
            std::snprintf(part, sizeof part, " %s=%.2f", name.c_str(), woke);
            text += part;
        }
        return text;
    }
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

const QString kLine =
    "10.12.2026 02:31:49 --> ST: 11, ID: 123456, DT: 01, D1: B0, XXXX: FDA0, CS: FB";

double appendMicros(ui::TMainForm& form, int samples) {
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        QElapsedTimer timer;
        timer.start();
        form.AppendLogLine(kLine);
        times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e3);
        QCoreApplication::processEvents();
    }
    return median(times);
}

// The process's CPU per received message, with `form` listening to a load run of the simulator.
[[gnu::noinline]] double listeningCpuPerMessage(ui::TMainForm& form, int events, int intervalMs,
                                                const std::vector<std::string>& simOptions) {
    std::vector<std::string> arguments{
        "--count", std::to_string(events), "--interval", std::to_string(intervalMs), "--linger",
        "1000",    "--wait-open"};
    arguments.insert(arguments.end(), simOptions.begin(), simOptions.end());
    testing::SimProcess sim(arguments);
    auto* ports = form.findChild<QComboBox*>("cbPort");
    ports->clear();
    ports->addItem(QString::fromStdString(sim.portPath()));
    ports->setCurrentIndex(0);
    auto* log = form.findChild<ui::LogView*>("sMemoOpis");
    const int linesBefore = log->blockCount();
    const double before = cpuMs();
    form.findChild<QPushButton*>("ButtonStart")->click();
    QEventLoop listening;
    const auto doneYet = [&] {
        if (sim.exited() || log->blockCount() - linesBefore >= events) {
            listening.quit();
        }
    };
    QObject::connect(log, &ui::LogView::textChanged, &listening, doneYet);
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, doneYet);
    look.start(250);
    listening.exec();
    const double spent = cpuMs() - before;
    form.findChild<QPushButton*>("ButtonStop")->click();
    while (!sim.exited()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return spent / events;
}

// A transmitters window over a site list of `count` transmitters, IDs 1 to `count`.
struct SiteWindow {
    capture::TransmitterTable table;
    ui::TransmittersWindow window{table};

    explicit SiteWindow(int count) {
        std::vector<capture::ListEntry> site;
        for (int id = 1; id <= count; ++id) {
            site.push_back({static_cast<capture::TransmitterId>(id), "Transmitter"});
        }
        table.applyList(site);
        window.model().reload();
    }
};

// An event of transmitter `id` (below 65,536) with the data byte `dt`.
receiver::EventBody eventFrom(int id, int dt) {
    return {0x11,
            0,
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(dt),
            0,
            0x12,
            0x34,
            0};
}

// The main thread's CPU (ms) while `loop` runs, fed by `pace`: a function of its own, so that
// callgrind can count it alone.
[[gnu::noinline]] double feedAtPace(QEventLoop& loop, QTimer& pace, int intervalMs) {
    const double before = threadCpuMs();
    pace.start(intervalMs);
    loop.exec();
    return threadCpuMs() - before;
}

void transmittersPart(int events, int intervalMs, const testing::TempDir& dir, bool listening) {
    // NIRA_BENCH_LISTEN_ONLY=plain|5k_hidden|5k_shown measures that one alone (for callgrind:
    // --toggle-collect=*listeningCpuPerMessage*).
    const char* listenOnly = std::getenv("NIRA_BENCH_LISTEN_ONLY");
    const auto listened = [listenOnly](const char* name) {
        return listenOnly == nullptr || std::string(listenOnly) == name;
    };
    double plain = 1;
    if (listening && listened("plain")) {
        ui::TMainForm form;
        form.show();
        QCoreApplication::processEvents();
        plain = listeningCpuPerMessage(form, events, intervalMs, {});
    }
    constexpr int kSite = 5000;
    {
        std::ofstream list(dir / "site.csv");
        list << "id,name\n";
        for (int id = 1; id <= kSite; ++id) {
            char text[8];
            std::snprintf(text, sizeof text, "%06X", id);
            list << text << ",Transmitter " << id << "\n";
        }
    }
    const auto withSite = [&](bool shown, const char* name) {
        ui::TMainForm form;
        form.show();
        form.OpenTransmitterList(QString::fromStdString((dir / "site.csv").string()));
        if (shown) {
            form.ShowTransmitters();
        }
        QCoreApplication::processEvents();
        int resets = 0;
        QObject::connect(&form.Transmitters().model(), &QAbstractItemModel::modelReset,
                         [&resets] { ++resets; });
        const double cpu = listeningCpuPerMessage(form, events, intervalMs,
                                                  {"--transmitters", std::to_string(kSite)});
        std::printf(
            "transmitters_cpu_ms_per_msg_%s: %.3f (ratio %.2f, %zu rows, %d model "
            "resets)\n",
            name, cpu, cpu / plain, form.TransmitterTable().rows().size(), resets);
    };
    if (listening) {
        if (listened("plain")) {
            std::printf("transmitters_cpu_ms_per_msg_plain: %.3f\n", plain);
        }
        if (listened("5k_hidden")) {
            withSite(false, "5k_hidden");
        }
        if (listened("5k_shown")) {
            withSite(true, "5k_shown");
        }
    }

    // The table's part alone, without the line: 100,000 messages over the 5,000, each handed to
    // the window as the handler hands it, the event loop run after each.
    const auto direct = [&](bool shown, const char* name) {
        SiteWindow site(kSite);
        capture::TransmitterTable& table = site.table;
        ui::TransmittersWindow& window = site.window;
        if (shown) {
            window.ShowTransmitters();
        }
        QCoreApplication::processEvents();
        constexpr int kMessages = 100'000;
        capture::TimePoint at = capture::WallClock::now();
        const double before = threadCpuMs();
        for (int i = 0; i < kMessages; ++i) {
            at += std::chrono::milliseconds(45);
            window.heard(table.onEvent(eventFrom(i % kSite + 1, i % 3), at));
            QCoreApplication::processEvents();
        }
        std::printf("transmitters_window_us_per_msg_%s: %.1f\n", name,
                    (threadCpuMs() - before) * 1e3 / kMessages);
    };
    if (std::getenv("NIRA_BENCH_PACED_ONLY") == nullptr) {
        direct(false, "hidden");
        direct(true, "shown");
    }

    // The window's own cost at the receiver's pace, as an installer has it: messages from all
    // 5,000 in turn, `intervalMs` apart, the view following and repainting as it does.
    const auto paced = [&](bool shown, int sortColumn, Qt::SortOrder order, const char* name,
                           bool windowless = false) {
        SiteWindow site(kSite);
        capture::TransmitterTable& table = site.table;
        ui::TransmittersWindow& window = site.window;
        window.view()->sortByColumn(sortColumn, order);
        if (shown) {
            window.ShowTransmitters();
        }
        QCoreApplication::processEvents();
        PaintCensus census;
        for (QWidget* part : window.findChildren<QWidget*>()) {
            part->installEventFilter(&census);
        }
        int layouts = 0;
        QObject::connect(window.proxy(), &QAbstractItemModel::layoutChanged,
                         [&layouts] { ++layouts; });
        const int count = std::max(events, 100);
        int sent = 0;
        QEventLoop feeding;
        QTimer pace;
        QObject::connect(&pace, &QTimer::timeout, [&] {
            if (sent == count) {
                feeding.quit();
                return;
            }
            ui::hearTransmitter(table, windowless ? nullptr : &window,
                                eventFrom((sent * 37) % kSite + 1, sent % 3),
                                capture::WallClock::now());
            ++sent;
        });
        const double spent = feedAtPace(feeding, pace, intervalMs) * 1e3 / count;
        std::string painted;
        for (const auto& [control, pixels] : census.paints) {
            painted += " " + control + "=" + std::to_string(pixels / count);
        }
        std::printf(
            "transmitters_window_paced_us_per_msg_%s: %.1f (%d layout changes; px per "
            "message:%s)\n",
            name, spent, layouts, painted.c_str());
        if (shown) {
            // What one whole repaint of the table costs, the view's follow or a sort's move.
            constexpr int kRepaints = 50;
            const double start = threadCpuMs();
            for (int i = 0; i < kRepaints; ++i) {
                window.view()->viewport()->repaint();
            }
            std::printf("transmitters_view_repaint_ms_%s: %.2f\n", name,
                        (threadCpuMs() - start) / kRepaints);
        }
        return spent;
    };
    // NIRA_BENCH_PACED_ONLY=<name> measures that one alone (for callgrind, whose
    // --toggle-collect=*feedAtPace* then counts its instructions).
    const char* only = std::getenv("NIRA_BENCH_PACED_ONLY");
    const auto wanted = [only](const char* name) {
        return only == nullptr || std::string(only) == "1" || std::string(only) == name;
    };
    if (wanted("no_window")) {
        paced(false, ui::TransmitterModel::ColId, Qt::AscendingOrder, "no_window", true);
    }
    if (wanted("hidden")) {
        paced(false, ui::TransmitterModel::ColId, Qt::AscendingOrder, "hidden");
    }
    if (wanted("shown")) {
        paced(true, ui::TransmitterModel::ColId, Qt::AscendingOrder, "shown");
    }
    if (wanted("shown_by_last_heard")) {
        paced(true, ui::TransmitterModel::ColLast, Qt::DescendingOrder, "shown_by_last_heard");
    }
}

}  // namespace

// A program started as a user starts it, offscreen, with its own empty home: the time from
// before its start to its first window's first frame (ms), and its resident memory then (MB).
struct StartFigures {
    double firstFrameMs = 0;
    double residentMb = 0;
    std::map<std::string, long> residentKbByMapping;
};

// Runs argv[0] with the environment of a user's first start (offscreen, its own empty home) and
// returns what it printed, with the steady clock's reading just before the start; nothing when
// it could not be run or did not end normally.
struct StartRun {
    std::string printed;
    std::chrono::nanoseconds started{};
};

std::optional<StartRun> runAsAtFirstStart(std::vector<std::string> arguments,
                                          const testing::TempDir& dir) {
    const std::string home = (dir / "start-home").string();
    std::filesystem::create_directories(home);
    std::vector<std::string> environment{"QT_QPA_PLATFORM=offscreen",
                                         "NIRA7_REPORT_FIRST_FRAME=1",
                                         "HOME=" + home,
                                         "XDG_CONFIG_HOME=" + home + "/config",
                                         "XDG_DATA_HOME=" + home + "/data",
                                         "XDG_CACHE_HOME=" + home + "/cache",
                                         "XDG_RUNTIME_DIR=" + home,
                                         "NIRA7_REGISTRY=" + (dir / "start.reg").string(),
                                         "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    ::posix_spawn_file_actions_addclose(&actions, out[0]);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    StartRun run;
    run.started = std::chrono::steady_clock::now().time_since_epoch();
    pid_t child = 0;
    const int failed =
        ::posix_spawn(&child, argv.front(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char buffer[256];
    ssize_t got = 0;
    while (failed == 0 && (got = ::read(out[0], buffer, sizeof buffer)) > 0) {
        run.printed.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    if (failed != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return std::nullopt;
    }
    return run;
}

std::optional<StartFigures> startOnce(const std::string& program, const testing::TempDir& dir) {
    const auto run = runAsAtFirstStart({program}, dir);
    if (!run) {
        return std::nullopt;
    }
    const std::string& text = run->printed;
    const auto started = run->started;
    const auto field = [&text](const char* name) -> std::optional<double> {
        const auto at = text.find(std::string(name) + ": ");
        if (at == std::string::npos) {
            return std::nullopt;
        }
        return std::atof(text.c_str() + at + std::strlen(name) + 2);
    };
    const auto frame = field("first_frame_steady_ns");
    const auto resident = field("rss_kb");
    if (!frame || !resident) {
        return std::nullopt;
    }
    StartFigures figures{
        (*frame - static_cast<double>(
                      std::chrono::duration_cast<std::chrono::nanoseconds>(started).count())) /
            1e6,
        *resident / 1024,
        {}};
    if (const auto at = text.find("rss_kb_by_mapping:"); at != std::string::npos) {
        std::istringstream mappings(text.substr(at + 18, text.find('\n', at) - at - 18));
        std::string entry;
        while (mappings >> entry) {
            if (const auto equals = entry.rfind('='); equals != std::string::npos) {
                figures.residentKbByMapping[entry.substr(0, equals)] =
                    std::atol(entry.c_str() + equals + 1);
            }
        }
    }
    return figures;
}

// The instructions a program runs from its start to its first frame, counted by callgrind: a
// figure a busy machine does not change, where the times above move by tens of percent.
std::optional<double> instructionsToFirstFrame(const std::string& program,
                                               const testing::TempDir& dir) {
    const std::string counts = (dir / "first-frame.callgrind").string();
    // The count is written out as the first frame is reported (a part of its own, ".1").
    const auto run = runAsAtFirstStart(
        {"/usr/bin/valgrind", "--tool=callgrind", "--quiet", "--dump-before=*firstFrameSteadyNs*",
         "--callgrind-out-file=" + counts, program},
        dir);
    std::ifstream part(counts + ".1");
    std::string line;
    std::optional<double> total;
    while (run && std::getline(part, line)) {
        if (line.rfind("totals: ", 0) == 0 || line.rfind("summary: ", 0) == 0) {
            total = std::atof(line.c_str() + line.find(' ') + 1);
            break;
        }
    }
    std::filesystem::remove(counts);
    std::filesystem::remove(counts + ".1");
    return total;
}

// The analyser's start and a bare Qt window's, taken in turn so that both see the same machine,
// each figure the median of its runs.
void startPart(const testing::TempDir& dir) {
    constexpr int kRuns = 9;
    std::vector<double> analyserMs;
    std::vector<double> bareMs;
    std::vector<double> analyserMb;
    std::vector<double> bareMb;
    std::vector<double> stockMs;
    std::vector<double> stockMb;
    std::map<std::string, long> aboveBare;  // kB by mapping, from the last run of each
    for (int run = 0; run < kRuns; ++run) {
        const auto analyser = startOnce(NIRA_ANALYSER_EXE, dir);
        const auto bare = startOnce(NIRA_BARE_WINDOW_EXE, dir);
        const auto stock = startOnce(NIRA_STOCK_WINDOW_EXE, dir);
        if (!analyser || !bare || !stock) {
            std::printf("startup: a program did not report its first frame\n");
            return;
        }
        analyserMs.push_back(analyser->firstFrameMs);
        analyserMb.push_back(analyser->residentMb);
        bareMs.push_back(bare->firstFrameMs);
        bareMb.push_back(bare->residentMb);
        stockMs.push_back(stock->firstFrameMs);
        stockMb.push_back(stock->residentMb);
        aboveBare = analyser->residentKbByMapping;
        for (const auto& [mapped, kb] : bare->residentKbByMapping) {
            aboveBare[mapped] -= kb;
        }
    }
    const double startMs = median(analyserMs);
    const double bareStartMs = median(bareMs);
    const double resident = median(analyserMb);
    const double bareResident = median(bareMb);
    std::printf("startup_ms: %.1f (the program, to its first frame, median of %d)\n", startMs,
                kRuns);
    std::printf("bare_window_startup_ms: %.1f (ratio %.2f)\n", bareStartMs, startMs / bareStartMs);
    std::printf("rss_after_start_mb: %.1f\n", resident);
    std::printf("bare_window_rss_mb: %.1f (ratio %.2f)\n", bareResident, resident / bareResident);
    std::printf(
        "stock_window_startup_ms: %.1f (ratio %.2f); stock_window_rss_mb: %.1f (ratio "
        "%.2f)\n",
        median(stockMs), startMs / median(stockMs), median(stockMb), resident / median(stockMb));
    std::vector<std::pair<long, std::string>> largest;
    for (const auto& [mapped, kb] : aboveBare) {
        if (kb >= 64 || kb <= -64) {
            largest.emplace_back(kb, mapped);
        }
    }
    std::sort(largest.rbegin(), largest.rend());
    std::string shown;
    for (const auto& [kb, mapped] : largest) {
        shown += " " + mapped + "=" + std::to_string(kb);
    }
    std::printf("rss_above_bare_kb:%s\n", shown.c_str());
    if (::access("/usr/bin/valgrind", X_OK) != 0) {
        std::printf("startup_instructions: not counted (valgrind is not installed)\n");
    } else {
        const auto analyser = instructionsToFirstFrame(NIRA_ANALYSER_EXE, dir);
        const auto bare = instructionsToFirstFrame(NIRA_BARE_WINDOW_EXE, dir);
        const auto stock = instructionsToFirstFrame(NIRA_STOCK_WINDOW_EXE, dir);
        if (analyser && bare && stock) {
            std::printf(
                "startup_instructions_millions: %.1f (bare window %.1f, ratio %.2f; "
                "the same controls from stock Qt %.1f, ratio %.2f)\n",
                *analyser / 1e6, *bare / 1e6, *analyser / *bare, *stock / 1e6, *analyser / *stock);
        } else {
            std::printf("startup_instructions: callgrind gave no count to the first frame\n");
        }
    }
    std::fflush(stdout);
}

// Wake-ups of all the program's threads while it listens to a quiet receiver, then in the seconds
// after the receiver is gone (the loss told in the window).
void lossPart(ui::TMainForm& form, const testing::TempDir& dir) {
    {
        std::ofstream script(dir / "quiet.txt");
        script << "wait-open\nwait 120000\n";
    }
    testing::SimProcess sim({"--script", (dir / "quiet.txt").string()});
    auto* ports = form.findChild<QComboBox*>("cbPort");
    ports->clear();
    ports->addItem(QString::fromStdString(sim.portPath()));
    ports->setCurrentIndex(0);
    form.findChild<QPushButton*>("ButtonStart")->click();
    const auto runFor = [](int ms) {
        QEventLoop wait;
        QTimer::singleShot(ms, &wait, &QEventLoop::quit);
        wait.exec();
    };
    // Past the caret's blinking, as a window left listening is.
    runFor(11000);
    double idle = 0;
    const ThreadSwitches quietStart = ThreadSwitches::now();
    runFor(5000);
    const std::string idleByThread = ThreadSwitches::now().since(quietStart, 5.0, idle);
    const ThreadSwitches goneStart = ThreadSwitches::now();
    sim.signal(SIGTERM);
    runFor(5000);
    double gone = 0;
    const std::string goneByThread = ThreadSwitches::now().since(goneStart, 5.0, gone);
    std::printf("idle_wakeups_per_s: %.1f (%s )\n", idle, idleByThread.c_str());
    std::printf("gone_wakeups_per_s: %.1f (%s ) the 5 s after the receiver is gone\n", gone,
                goneByThread.c_str());
    form.findChild<QPushButton*>("ButtonStop")->click();
    std::fflush(stdout);
}

// The same lines appended to a plain QPlainTextEdit in this process at the same pace: the cost of
// showing a line in Qt's own text view, against which the analyser's cost per message is put.
double plainTextEditCpuPerLine(const std::vector<std::string>& lines, int intervalMs) {
    QPlainTextEdit plain;
    plain.setReadOnly(true);
    plain.resize(505, 297);
    plain.show();
    QCoreApplication::processEvents();
    std::size_t next = 0;
    QEventLoop feeding;
    QTimer pace;
    QObject::connect(&pace, &QTimer::timeout, [&] {
        if (next == lines.size()) {
            feeding.quit();
            return;
        }
        plain.appendPlainText(
            QString::fromLatin1(lines[next].data(), static_cast<qsizetype>(lines[next].size())));
        ++next;
    });
    const double before = cpuMs();
    pace.start(intervalMs);
    feeding.exec();
    return (cpuMs() - before) / static_cast<double>(std::max<std::size_t>(1, lines.size()));
}

int main(int argc, char** argv) {
    const int events = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int intervalMs = argc > 2 ? std::atoi(argv[2]) : 45;
    // A third argument, "listen" or "append", measures that part only.
    const std::string part = argc > 3 ? argv[3] : "";
    const bool listenOnly = part == "listen";
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ui::Application application(argc, argv);
    QuietDesktop quiet;
    ui::setDesktop(&quiet);

    testing::TempDir dir;
    ::setenv("NIRA7_REGISTRY", (dir / "registry.reg").c_str(), 1);
    if (part == "startup") {
        startPart(dir);
        ::unsetenv("NIRA7_REGISTRY");
        return 0;
    }
    if (part == "transmitters" || part == "transmitters-window") {
        transmittersPart(events, intervalMs, dir, part == "transmitters");
        ::unsetenv("NIRA7_REGISTRY");
        return 0;
    }
    if (part != "append") {
        ui::TMainForm form;
        form.show();
        QCoreApplication::processEvents();
        startPart(dir);

        // Acknowledgement times with the window listening.
        testing::SimProcess sim({"--count", std::to_string(events), "--interval",
                                 std::to_string(intervalMs), "--merge-at",
                                 std::to_string(std::max(2, events / 2)), "--linger", "1000",
                                 "--wait-open"});
        const std::string port = sim.portPath();
        auto* ports = form.findChild<QComboBox*>("cbPort");
        ports->clear();
        ports->addItem(QString::fromStdString(port));
        ports->setCurrentIndex(0);
        const double cpuBefore = cpuMs();
        const double windowCpuBefore = threadCpuMs();
        // The CPU is measured over the first four fifths of the messages; the census, whose look
        // at every event costs time of its own, watches the last fifth.
        PaintCensus census;
        const int measured = events * 4 / 5;
        double cpuPerMessage = 0;
        double windowCpuPerMessage = 0;
        const ThreadSwitches switchesBefore = ThreadSwitches::now();
        std::string switchesByThread;
        double switchesPerMessage = 0;
        form.findChild<QPushButton*>("ButtonStart")->click();
        // Stop once the last line is in, before the simulator ends and takes the line away. The
        // window waits in its event loop as it does in use; the log's change says when it is done
        // (a slow look catches a simulator that ended early).
        auto* log = form.findChild<ui::LogView*>("sMemoOpis");
        QEventLoop listening;
        const auto doneYet = [&] {
            if (cpuPerMessage == 0 && log->blockCount() > measured) {
                cpuPerMessage = (cpuMs() - cpuBefore) / measured;
                windowCpuPerMessage = (threadCpuMs() - windowCpuBefore) / measured;
                switchesByThread =
                    ThreadSwitches::now().since(switchesBefore, measured, switchesPerMessage);
                application.installEventFilter(&census);
            }
            if (sim.exited() || log->blockCount() > events) {
                listening.quit();
            }
        };
        QObject::connect(log, &ui::LogView::textChanged, doneYet);
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, doneYet);
        look.start(250);
        listening.exec();
        look.stop();  // the bench's own look would wake the program in the figures after
        application.removeEventFilter(&census);
        const int watched = std::max(1, events - measured);
        form.findChild<QPushButton*>("ButtonStop")->click();
        while (!sim.exited()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto figures = sim.figures();
        for (const char* name :
             {"acks", "acks_missing", "ack_p50_ms", "ack_p99_ms", "ack_max_ms"}) {
            const auto found = figures.find(name);
            std::printf("%s: %s\n", name, found != figures.end() ? found->second.c_str() : "?");
        }
        std::printf("cpu_ms_per_msg: %.3f (the window's thread %.3f)\n", cpuPerMessage,
                    windowCpuPerMessage);
        std::printf("wakeups_per_msg: %.2f (%s )\n", switchesPerMessage, switchesByThread.c_str());
        // The same lines in a plain QPlainTextEdit, at the same pace, in this process.
        std::vector<std::string> shown;
        for (std::size_t i = 0;
             i < log->lines().lineCount() && shown.size() < static_cast<std::size_t>(measured);
             ++i) {
            if (!log->lines().line(i).empty()) {
                shown.emplace_back(log->lines().line(i));
            }
        }
        const double plain = plainTextEditCpuPerLine(shown, intervalMs);
        std::printf("plain_text_edit_cpu_ms_per_line: %.3f (ratio %.2f)\n", plain,
                    cpuPerMessage / plain);
        std::fflush(stdout);
        lossPart(form, dir);
        // What repaints per message, in pixels: the log, the labels and the box caption, little
        // else.
        std::string repaints;
        long total = 0;
        for (const auto& [name, pixels] : census.paints) {
            total += pixels;
            if (pixels >= 100L * watched) {
                repaints += " " + name + "=" + std::to_string(pixels / watched);
            }
        }
        std::printf("repainted_px_per_msg: %ld (window %d)\n", total / watched,
                    form.width() * form.height());
        std::printf("repainted_px_by_control:%s\n", repaints.c_str());
        std::fflush(stdout);
    }

    if (listenOnly) {
        ::unsetenv("NIRA7_REGISTRY");
        return 0;
    }

    // Appending: empty log against a log of a million lines.
    ui::TMainForm form;
    form.show();
    auto* log = form.findChild<ui::LogView*>("sMemoOpis");
    std::vector<double> first;
    for (int i = 0; i < 200; ++i) {
        log->clear();
        QElapsedTimer timer;
        timer.start();
        form.AppendLogLine(kLine);
        first.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e3);
        QCoreApplication::processEvents();
    }
    log->clear();
    const double appendFirst = median(first);
    std::printf("append_first_us: %.1f\n", appendFirst);
    std::fflush(stdout);

    // An append that scrolls the view to it (the view at the bottom follows new lines).
    auto* bar = log->verticalScrollBar();
    for (int i = 0; i < 1000 - 200; ++i) {
        form.AppendLogLine(kLine);
    }
    QCoreApplication::processEvents();
    const double followThousand = appendMicros(form, 200);
    std::printf("append_follow_1k_us: %.1f\n", followThousand);
    std::fflush(stdout);

    constexpr int kLines = 1'000'000;
    const long before = residentBytes();
    QElapsedTimer fill;
    fill.start();
    for (int i = 0; i < kLines - 1400; ++i) {
        form.AppendLogLine(kLine);
        if (i % 10000 == 0) {
            QCoreApplication::processEvents();
        }
    }
    const double followMillion = appendMicros(form, 200);
    // The operator scrolled up: the view stays, the line only goes in.
    bar->setValue(0);
    QCoreApplication::processEvents();
    const double appendMillion = appendMicros(form, 200);
    const long after = residentBytes();
    std::printf("fill_1m_s: %.1f\n", static_cast<double>(fill.elapsed()) / 1e3);
    std::printf("append_1m_us: %.1f\n", appendMillion);
    std::printf("append_ratio: %.2f\n", appendMillion / appendFirst);
    std::printf("append_follow_1m_us: %.1f\n", followMillion);
    std::printf("append_follow_ratio: %.2f\n", followMillion / followThousand);
    std::printf("bytes_per_line: %.0f\n", static_cast<double>(after - before) / kLines);
    ::unsetenv("NIRA7_REGISTRY");
    return 0;
}
