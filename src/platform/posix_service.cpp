/*
 * Stands in for the service calls on systems where systemd runs the program: the program never
 * installs services itself, and each call fails with one sentence naming the unit to enable
 * instead.
 */
#include "platform/service.hpp"

namespace nira::platform {

namespace {
const char* const kBySystemd =
    "services are systemd's here: enable the nira7-listen@ unit the package installs";
}

bool servicesByProgram() {
    return false;
}

std::string installService(const std::string& /*name*/, const std::string& /*displayName*/,
                           const std::string& /*folder*/,
                           const std::vector<std::string>& /*arguments*/) {
    return kBySystemd;
}

std::string removeService(const std::string& /*name*/) {
    return kBySystemd;
}

int runService(const std::string& /*name*/, const std::function<int()>& /*body*/,
               std::string& error) {
    error = kBySystemd;
    return -1;
}

}  // namespace nira::platform
