#pragma once
// Who this process is, in the words a log, a lock note or a topic name uses.

#include <string>

namespace nira::platform {

// This machine's name; "localhost" if the system has none to give.
std::string hostName();
unsigned long processId();

}  // namespace nira::platform
