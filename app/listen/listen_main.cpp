// nira7-listen: the analyser's receiver handling without a window, for long unattended captures.
// Here the options and the wiring; the capture itself is the Listener's.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "listen_options.hpp"
#include "listener.hpp"
#include "platform/main_thread.hpp"
#include "safe_sentences.hpp"
#include "serial/com_port.hpp"

int main(int argc, char** argv) {
    using namespace nira;
    listen::guardStandardError();
    const listen::Parsed parsed = listen::parseOptions(
        std::vector<std::string>(argv + 1, argv + argc),
        [](const char* name) -> std::optional<std::string> {
            // Read before any thread is started.
            if (const char* value = std::getenv(name)) {  // NOLINT(concurrency-mt-unsafe)
                return std::string(value);
            }
            return std::nullopt;
        });
    if (!parsed.options) {
        std::cerr << "nira7-listen: " << parsed.error << "\n";
        return 2;
    }
    for (const std::string& note : parsed.notes) {
        std::cerr << "nira7-listen: " << note << "\n";
    }
    const listen::Options& options = *parsed.options;
    if (options.help) {
        std::cout << listen::usage();
        return 0;
    }
    if (options.version) {
        std::cout << "nira7-listen " NIRA7_VERSION "\n";
        return 0;
    }
    platform::MainThreadQueue::instance().bindToCurrentThread();
    if (options.list) {
        std::vector<std::string> ports;
        try {
            serial::ListSerialPorts(ports);
        } catch (const std::exception& e) {
            std::cerr << "nira7-listen: cannot list the ports: " << listen::ownWords(e.what())
                      << "\n";
            return 1;
        }
        for (const auto& port : ports) {
            std::cout << port << "\n";
        }
        return 0;
    }
    listen::Listener listener(options);
    const int status = listener.run();
    if (!listener.outputFinished()) {
        // Its writer waits on a reader that reads nothing; the usual exit would flush standard
        // output and wait with it.
        std::cerr.flush();
        std::_Exit(status);
    }
    return status;
}
