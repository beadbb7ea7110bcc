/*
 * Reports the host name, or "localhost" when it cannot be read or is empty, and the process id.
 */
#include <unistd.h>

#include "platform/process_info.hpp"

namespace nira::platform {

std::string hostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        return "localhost";
    }
    return host;
}

unsigned long processId() {
    return static_cast<unsigned long>(::getpid());
}

}  // namespace nira::platform
