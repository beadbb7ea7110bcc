/*
 * Reports the machine's DNS host name and the process id from the system, using "localhost" when
 * no name comes back.
 */
#include "platform/win_types.hpp"  // windows.h, lean

#include "platform/process_info.hpp"

namespace nira::platform {

std::string hostName() {
    char host[256] = {};
    DWORD size = sizeof host;
    if (!::GetComputerNameExA(ComputerNameDnsHostname, host, &size) || host[0] == '\0') {
        return "localhost";
    }
    return host;
}

unsigned long processId() {
    return ::GetCurrentProcessId();
}

}  // namespace nira::platform
