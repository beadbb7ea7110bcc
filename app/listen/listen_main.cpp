// nira7-listen: the analyser's receiver handling without a window, for long unattended captures.
// Here the options and the wiring; the capture itself is the Listener's.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "listen_options.hpp"
#include "listener.hpp"
#include "platform/main_thread.hpp"
#include "platform/service.hpp"
#include "safe_sentences.hpp"
#include "serial/com_port.hpp"

namespace {

using namespace nira;

// Returns the variable's text, or nullopt when it is unset; parseOptions treats an empty value the
// same as an unset one.
std::optional<std::string> fromEnvironment(const char* name) {
    // Read before any thread is started.
    if (const char* value = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe)
        return std::string(value);
    }
    return std::nullopt;
}

// The exit status, and whether standard output was written to the end; when it was not, main
// leaves by std::_Exit instead of returning.
struct Run {
    int status = 0;
    bool outputFinished = true;
};

// Options are parsed with the process environment, and a parse error exits with 2. The notes are
// printed even before --help. Then --help, --version and --list are answered in that order, so
// "--help --version" prints only the usage. Only otherwise does a Listener run.
Run listenWith(const std::vector<std::string>& args) {
    const listen::Parsed parsed = listen::parseOptions(args, fromEnvironment);
    if (!parsed.options) {
        std::cerr << "nira7-listen: " << parsed.error << "\n";
        return {2};
    }
    for (const std::string& note : parsed.notes) {
        std::cerr << "nira7-listen: " << note << "\n";
    }
    const listen::Options& options = *parsed.options;
    if (options.help) {
        std::cout << listen::usage();
        return {0};
    }
    if (options.version) {
        std::cout << "nira7-listen " NIRA7_VERSION "\n";
        return {0};
    }
    // Bound before the port list and the Listener, so work posted through MainThreadQueue from
    // other threads runs on this thread.
    platform::MainThreadQueue::instance().bindToCurrentThread();
    if (options.list) {
        std::vector<std::string> ports;
        try {
            serial::ListSerialPorts(ports);
        } catch (const std::exception& e) {
            std::cerr << "nira7-listen: cannot list the ports: " << listen::ownWords(e.what())
                      << "\n";
            return {1};
        }
        for (const auto& port : ports) {
            std::cout << port << "\n";
        }
        return {0};
    }
    listen::Listener listener(options);
    const int status = listener.run();
    return {status, listener.outputFinished()};
}

// --install-service NAME -- OPTIONS, --remove-service NAME, and the service manager's own
// --service NAME --folder FOLDER OPTIONS.
Run serviceCommand(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    // The name must exist, be non-empty and not start with "--", so "--install-service -- --port
    // COM3" is refused rather than taking "--" as the name.
    if (args.size() < 2 || args[1].empty() || args[1].rfind("--", 0) == 0) {
        std::cerr << "nira7-listen: " << command << " needs the service's name\n";
        return {2};
    }
    const std::string& name = args[1];
    if (command == "--remove-service") {
        if (args.size() > 2) {
            std::cerr << "nira7-listen: --remove-service takes only the service's name\n";
            return {2};
        }
        if (const std::string fault = platform::removeService(name); !fault.empty()) {
            std::cerr << "nira7-listen: " << fault << "\n";
            return {1};
        }
        std::cerr << "nira7-listen: the service \"" << name << "\" is removed\n";
        return {0};
    }
    if (command == "--install-service") {
        if (args.size() < 3 || args[2] != "--") {
            std::cerr << "nira7-listen: --install-service " << name
                      << " needs \"--\" and the options to listen with, such as: "
                         "--install-service "
                      << name << " -- --port COM3 --log C:\\nira7\\receiver.txt\n";
            return {2};
        }
        // args[0] is the command, args[1] the name and args[2] "--"; everything after is what the
        // service will listen with.
        const std::vector<std::string> options(args.begin() + 3, args.end());
        // Refused now, not at each start where only the event log would say why.
        const listen::Parsed parsed = listen::parseOptions(options, {});
        if (!parsed.options) {
            std::cerr << "nira7-listen: " << parsed.error << "\n";
            return {2};
        }
        // A service that only printed help, the version or the port list would end at once and be
        // started again.
        if (parsed.options->help || parsed.options->version || parsed.options->list) {
            std::cerr << "nira7-listen: a service listens: give it --port and the options to "
                         "listen with\n";
            return {2};
        }
        std::error_code code;
        // The folder is stored with the service and handed back as --folder, so relative file
        // names in the options resolve as they did here; on an error current_path gives an empty
        // path.
        const std::string folder = std::filesystem::current_path(code).string();
        if (const std::string fault =
                platform::installService(name, "NIRA-7 listener (" + name + ")", folder, options);
            !fault.empty()) {
            std::cerr << "nira7-listen: " << fault << "\n";
            return {1};
        }
        std::cerr << "nira7-listen: the service \"" << name
                  << "\" is installed and starts with the system; start it now with: net start "
                  << name << "\n";
        return {0};
    }
    // The service manager's start, as installed.
    if (args.size() < 4 || args[2] != "--folder") {
        std::cerr << "nira7-listen: --service is for the service manager: install the service "
                     "with --install-service "
                  << name << " -- OPTIONS\n";
        return {2};
    }
    // The service manager's layout: args[2] "--folder", args[3] the folder, then the options.
    const std::filesystem::path folder = args[3];
    const std::vector<std::string> options(args.begin() + 4, args.end());
    Run run;
    std::string error;
    // The body runs inside runService and writes the listener's Run through the captured
    // reference, so its outputFinished reaches main. A negative status is runService's own
    // failure, reported from error with status 2; otherwise the body's Run is returned.
    const int status = platform::runService(
        name,
        [&] {
            // Standard error is the event log by now: its sentences are guarded there too.
            listen::guardStandardError();
            std::error_code code;
            std::filesystem::current_path(folder, code);
            if (code) {
                std::cerr << "nira7-listen: cannot work in the folder \"" << folder.string()
                          << "\" the service was installed from: " << code.message() << "\n";
                return 1;
            }
            listen::keepStateAsAService();
            run = listenWith(options);
            return run.status;
        },
        error);
    if (status < 0) {
        // main did not guard standard error for --service, leaving it to the body; here the body
        // may never have run.
        listen::guardStandardError();
        std::cerr << "nira7-listen: " << error << "\n";
        return {2};
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    Run run;
    // For --service, guardStandardError is left to the service body, where standard error has
    // become the event log.
    if (!args.empty() && (args[0] == "--install-service" || args[0] == "--remove-service" ||
                          args[0] == "--service")) {
        if (args[0] != "--service") {
            listen::guardStandardError();
        }
        run = serviceCommand(args);
    } else {
        listen::guardStandardError();
        run = listenWith(args);
    }
    if (!run.outputFinished) {
        // Its writer waits on a reader that reads nothing; the usual exit would flush standard
        // output and wait with it.
        std::cerr.flush();
        // std::_Exit runs no atexit handlers or static destructors and flushes no stream, which is
        // why std::cerr is flushed just before.
        std::_Exit(run.status);
    }
    return run.status;
}
