#pragma once
// A program the system runs unattended, as a service: on Windows under the service control
// manager, installed and removed by the program itself. Elsewhere systemd runs it as it is, from
// the unit files the package installs, and these only say so.

#include <functional>
#include <string>
#include <vector>

namespace nira::platform {

// Whether services are installed by the program itself here (Windows).
bool servicesByProgram();

// Installs service `name`, started with the system, that runs this program in `folder` with
// `arguments` (after the service's own), and is restarted after a failure. Empty, or what failed
// in a sentence.
std::string installService(const std::string& name, const std::string& displayName,
                           const std::string& folder, const std::vector<std::string>& arguments);
// Stops the service if it runs and removes it. Empty, or what failed in a sentence.
std::string removeService(const std::string& name);

// Runs `body` as service `name`, for the service manager that started the process: its stop
// comes to the console-signal handler as Stop, and what `body` writes to standard error goes
// line by line to the system's event log under the service's name. The body's status is the
// service's exit code. -1 with `error` set if the service manager did not start this process.
int runService(const std::string& name, const std::function<int()>& body, std::string& error);

}  // namespace nira::platform
