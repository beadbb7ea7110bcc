/*
 * Installs, removes and runs this program as a Windows service. runService hands the service
 * control dispatcher a one-entry table. The dispatcher calls serviceMain, which registers
 * `control`, reports the service running, sends standard error to the event log line by line, and
 * runs the body until it returns. A stop or shutdown from the manager becomes a console Stop
 * through raiseConsoleSignal. The file-scope `running` carries the name, body, status handle and
 * exit code between these calls, so runService fills it before the dispatcher starts.
 */
#include "platform/win_types.hpp"  // windows.h, lean

#include <iostream>
#include <memory>
#include <mutex>
#include <streambuf>

#include "platform/console_signals.hpp"
#include "platform/service.hpp"

namespace nira::platform {

namespace {

constexpr DWORD kStopWaitMs = 30000;  // what the end may take: the spool and the log closed
constexpr DWORD kLineEvent = 1;       // the message table's "%1"

// Converts UTF-8 to UTF-16 in two passes: the first asks for the length, the second fills a string
// of exactly that length.
std::wstring wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// One argument as the C runtime splits a command line: quoted if it must be, the backslashes
// before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
    // An argument without space, tab or quote goes as it is; an empty one still gets quotes (""),
    // or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring out = L"\"";
    std::size_t slashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
        slashes = 0;
        out += c;
    }
    out.append(slashes * 2, L'\\');
    return out + L"\"";
}

// GetModuleFileNameW returns the full buffer size when it has to cut the path short, so the buffer
// doubles from MAX_PATH until the path fits.
std::wstring ownPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD got =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (got < path.size()) {
            path.resize(got);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// Asks the system for its sentence on `error` and trims the trailing newline and full stop so it
// can end a longer message; with no text, the number is given instead.
std::string systemWords(DWORD error) {
    char* text = nullptr;
    const DWORD size = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string words = size > 0 && text != nullptr ? std::string(text, size) : std::string();
    ::LocalFree(text);
    while (!words.empty() &&
           (words.back() == '\n' || words.back() == '\r' || words.back() == '.')) {
        words.pop_back();
    }
    return words.empty() ? "system error " + std::to_string(error) : words;
}

// Turns the manager's common refusals into advice the operator can act on; `doing` is the verb,
// "install" or "remove".
std::string managerFault(DWORD error, const std::string& name, const char* doing) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
            return std::string("only an administrator may ") + doing +
                   " a service: open the console as administrator";
        case ERROR_SERVICE_EXISTS:
        case ERROR_DUPLICATE_SERVICE_NAME:
            return "a service named \"" + name +
                   "\" exists already: remove it first (--remove-service " + name + ")";
        case ERROR_SERVICE_DOES_NOT_EXIST:
            return "there is no service named \"" + name + "\"";
        case ERROR_INVALID_NAME:
            return "\"" + name + "\" cannot be a service's name";
        default:
            return std::string("cannot ") + doing + " the service \"" + name +
                   "\": " + systemWords(error);
    }
}

// Closes a service manager or service handle when its ServiceHandle goes out of scope, on every
// return path of install and remove.
struct HandleCloser {
    void operator()(SC_HANDLE handle) const { ::CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, HandleCloser>;

std::wstring eventLogKey(const std::string& name) {
    return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + wide(name);
}

// The event log knows the service as a source, its texts in this program's message table.
void registerEventSource(const std::string& name, const std::wstring& program) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventLogKey(name).c_str(), 0, nullptr, 0,
                          KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return;  // the lines are still logged, shown without their text's frame
    }
    ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                     reinterpret_cast<const BYTE*>(program.c_str()),
                     static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
    const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
    ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                     sizeof types);
    ::RegCloseKey(key);
}

// Standard error for a service, which has none: each line to the event log.
class EventLogLines final : public std::streambuf {
  public:
    // If the source cannot be registered, source_ stays null and each report is dropped, so
    // writing to standard error never fails.
    explicit EventLogLines(const std::string& name)
        : source_(::RegisterEventSourceW(nullptr, wide(name).c_str())) {}
    // A last line without a newline is still sent before the source is released.
    ~EventLogLines() override {
        flushLine();
        if (source_ != nullptr) {
            ::DeregisterEventSource(source_);
        }
    }
    EventLogLines(const EventLogLines&) = delete;
    EventLogLines& operator=(const EventLogLines&) = delete;

    void report(const std::string& line, WORD type) {
        if (source_ == nullptr) {
            return;
        }
        const std::wstring text = wide(line);
        const wchar_t* strings[] = {text.c_str()};
        ::ReportEventW(source_, type, 0, kLineEvent, nullptr, 1, 0, strings, nullptr);
    }

  protected:
    // Single characters go through xsputn, so all output shares one lock and one line buffer.
    int_type overflow(int_type c) override {
        if (c != traits_type::eof()) {
            const char byte = traits_type::to_char_type(c);
            xsputn(&byte, 1);
        }
        return traits_type::not_eof(c);
    }
    // Gathers characters until a newline, then reports the line as information. The newline itself
    // is not kept, an empty line is never reported, and `count` is returned whether or not the log
    // took the line.
    std::streamsize xsputn(const char* text, std::streamsize count) override {
        const std::lock_guard lock(mutex_);
        for (std::streamsize i = 0; i < count; ++i) {
            if (text[i] == '\n') {
                flushLocked();
            } else {
                line_ += text[i];
            }
        }
        return count;
    }

  private:
    void flushLine() {
        const std::lock_guard lock(mutex_);
        flushLocked();
    }
    void flushLocked() {
        if (!line_.empty()) {
            report(line_, EVENTLOG_INFORMATION_TYPE);
            line_.clear();
        }
    }

    HANDLE source_;
    std::mutex mutex_;  // the listener's threads write to standard error too
    std::string line_;
};

// The one service this process runs, for the service manager's calls.
struct Running {
    std::string name;
    // Points at runService's argument, which outlives serviceMain because the dispatcher returns
    // only after the service stops.
    const std::function<int()>* body = nullptr;
    SERVICE_STATUS_HANDLE status = nullptr;
    // Set by serviceMain and returned by runService; 1 if the body threw.
    int exitCode = 0;
};
Running running;

// Stop and shutdown are accepted only while running; during start, stop-pending and stopped, no
// controls are offered.
void report(DWORD state, DWORD waitHint = 0) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (state == SERVICE_STOPPED && running.exitCode != 0) {
        // Told as a failure, so the service manager restarts it.
        status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        status.dwServiceSpecificExitCode = static_cast<DWORD>(running.exitCode);
    }
    status.dwWaitHint = waitHint;
    ::SetServiceStatus(running.status, &status);
}

// Runs on the dispatcher's thread: it reports stop-pending with the 30 s hint before raising Stop
// and returns at once; stopped is reported only after the body returns.
DWORD WINAPI control(DWORD code, DWORD /*type*/, void* /*data*/, void* /*context*/) {
    switch (code) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            report(SERVICE_STOP_PENDING, kStopWaitMs);
            raiseConsoleSignal(ConsoleSignal::Stop);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD /*argc*/, wchar_t** /*argv*/) {
    running.status = ::RegisterServiceCtrlHandlerExW(wide(running.name).c_str(), &control, nullptr);
    if (running.status == nullptr) {
        return;
    }
    report(SERVICE_START_PENDING, kStopWaitMs);
    EventLogLines lines(running.name);
    // Standard error reaches the event log only while the body runs; the old buffer is put back
    // before `lines` is destroyed at the end of this function.
    std::streambuf* const was = std::cerr.rdbuf(&lines);
    report(SERVICE_RUNNING);
    try {
        running.exitCode = (*running.body)();
    } catch (const std::exception& e) {
        lines.report(std::string("ended by an error: ") + e.what(), EVENTLOG_ERROR_TYPE);
        running.exitCode = 1;
    }
    std::cerr.flush();
    if (running.exitCode != 0) {
        lines.report("ended with status " + std::to_string(running.exitCode), EVENTLOG_ERROR_TYPE);
    }
    std::cerr.rdbuf(was);
    report(SERVICE_STOPPED);
}

}  // namespace

bool servicesByProgram() {
    return true;
}

std::string installService(const std::string& name, const std::string& displayName,
                           const std::string& folder, const std::vector<std::string>& arguments) {
    const std::wstring program = ownPath();
    // The service starts this same program with --service NAME --folder FOLDER, then the caller's
    // arguments, each quoted for the C runtime's split.
    std::wstring command = quoted(program) + L" --service " + quoted(wide(name)) + L" --folder " +
                           quoted(wide(folder));
    for (const std::string& argument : arguments) {
        command += L" " + quoted(wide(argument));
    }
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!manager) {
        return managerFault(::GetLastError(), name, "install");
    }
    const ServiceHandle service(::CreateServiceW(
        manager.get(), wide(name).c_str(), wide(displayName).c_str(), SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        return managerFault(::GetLastError(), name, "install");
    }
    std::wstring about =
        L"Answers and logs the alarm receiver, and publishes its messages: " + wide(displayName);
    SERVICE_DESCRIPTIONW description{about.data()};
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
    // Started again 5 s after a failure, each time; the count starts anew after a day without.
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    // dwResetPeriod is in seconds, while each action's delay is in milliseconds.
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
    SERVICE_FAILURE_ACTIONS_FLAG alsoOnStatus{TRUE};  // an exit status is a failure too
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &alsoOnStatus);
    // Registered last, so an install that fails earlier leaves no event-log key behind.
    registerEventSource(name, program);
    return {};
}

std::string removeService(const std::string& name) {
    const ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return managerFault(::GetLastError(), name, "remove");
    }
    const ServiceHandle service(::OpenServiceW(manager.get(), wide(name).c_str(),
                                               DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!service) {
        return managerFault(::GetLastError(), name, "remove");
    }
    SERVICE_STATUS status{};
    // ControlService fails when the service is not running; the service is deleted all the same.
    if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        // Its end closes the spool and the log: waited for, within what it said it may take.
        const DWORD until = ::GetTickCount() + kStopWaitMs + 5000;
        while (::QueryServiceStatus(service.get(), &status) &&
               status.dwCurrentState != SERVICE_STOPPED &&
               static_cast<LONG>(until - ::GetTickCount()) > 0) {
            ::Sleep(200);
        }
    }
    // A service still running, or still open elsewhere, is only marked for deletion and goes once
    // it stops and its handles close.
    if (!::DeleteService(service.get())) {
        return managerFault(::GetLastError(), name, "remove");
    }
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventLogKey(name).c_str());
    return {};
}

int runService(const std::string& name, const std::function<int()>& body, std::string& error) {
    running.name = name;
    running.body = &body;
    std::wstring serviceName = wide(name);
    // The table points into serviceName, which must outlive the dispatcher call below; the null
    // pair ends the table.
    SERVICE_TABLE_ENTRYW table[] = {{serviceName.data(), &serviceMain}, {nullptr, nullptr}};
    // Blocks for the whole life of the service. It fails at once when the service manager did not
    // start this process, for example when it is run from a console.
    if (!::StartServiceCtrlDispatcherW(table)) {
        const DWORD failure = ::GetLastError();
        error = failure == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
                    ? "--service is for the service manager: install the service with "
                      "--install-service " +
                          name + " -- OPTIONS, then start it with: net start " + name
                    : "cannot run as the service \"" + name + "\": " + systemWords(failure);
        return -1;
    }
    return running.exitCode;
}

}  // namespace nira::platform
