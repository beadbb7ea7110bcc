#pragma once
// The authorities the system trusts, where a TLS library can read them: here the folder the
// distribution keeps them in; on Windows its certificate store has them, written out as one file.

#include <filesystem>
#include <string>

namespace nira::platform {

struct TlsRoots {
    std::string file;    // a file of PEM certificates, or empty
    std::string folder;  // a folder of them, or empty
    std::string fault;   // why neither could be given, for the operator
};

// `scratch`: a folder of the program's own where a file may be written (Windows).
TlsRoots systemTlsRoots(const std::filesystem::path& scratch);

}  // namespace nira::platform
