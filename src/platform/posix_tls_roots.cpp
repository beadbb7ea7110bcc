/*
 * Points TLS at the distribution's certificate folder; no file is written, and no fault is given.
 */
#include "platform/tls_roots.hpp"

namespace nira::platform {

TlsRoots systemTlsRoots(const std::filesystem::path& /*scratch*/) {
    return {{}, "/etc/ssl/certs", {}};
}

}  // namespace nira::platform
