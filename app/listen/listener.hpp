#pragma once
// The capture nira7-listen runs: the port, its messages and their outputs, until a signal.
#include <memory>
#include <string>

#include "listen_options.hpp"

namespace nira::listen {

// The serial component's fixed messages in the listener's own words.
std::string ownWords(const std::string& message);

class Listener {
  public:
    explicit Listener(const Options& options);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Until Ctrl+C, SIGTERM or a port that cannot be had; the exit status.
    int run();
    // Whether standard output took everything (a reader that reads nothing holds its writer).
    bool outputFinished() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nira::listen
