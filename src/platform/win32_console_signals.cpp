/*
 * Delivers console control events and a service's stop as Stop to the one handler the program
 * registers. Every call is made under one mutex, so a signal never runs while the handler is being
 * replaced. A Stop raised before any handler exists is kept and given to the next handler as soon
 * as it is set.
 */
#include <windows.h>

#include <mutex>
#include <utility>

#include "platform/console_signals.hpp"

namespace nira::platform {

namespace {
// Never destroyed: the system's handler thread may come during the end.
std::mutex& handlerMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::function<void(ConsoleSignal)>& consoleHandler() {
    static auto* handler = new std::function<void(ConsoleSignal)>;
    return *handler;
}
bool pendingStop = false;  // under handlerMutex()
}  // namespace

void watchConsoleSignals(std::function<void(ConsoleSignal)> handler) {
    {
        const std::lock_guard lock(handlerMutex());
        consoleHandler() = std::move(handler);
        if (pendingStop && consoleHandler()) {
            pendingStop = false;
            consoleHandler()(ConsoleSignal::Stop);
        }
    }
    // The system calls this on its own thread for every console control event, and each is
    // reported as Stop; TRUE tells the system the event is handled.
    SetConsoleCtrlHandler(
        [](DWORD) -> BOOL {
            const std::lock_guard lock(handlerMutex());
            if (consoleHandler()) {
                consoleHandler()(ConsoleSignal::Stop);
            }
            return TRUE;
        },
        TRUE);
}

void raiseConsoleSignal(ConsoleSignal signal) {
    const std::lock_guard lock(handlerMutex());
    if (consoleHandler()) {
        consoleHandler()(signal);
    } else if (signal == ConsoleSignal::Stop) {
        pendingStop = true;
    }
}

void stopWatchingConsoleSignals() {
    const std::lock_guard lock(handlerMutex());
    consoleHandler() = nullptr;
}

bool hasStandardOutput() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN;
}

}  // namespace nira::platform
