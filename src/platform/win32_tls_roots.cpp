/*
 * Exports the Windows ROOT certificate store as one PEM file in the scratch directory. Each
 * certificate becomes base64 text with header lines, the texts are joined, and windows-roots.pem
 * is overwritten. The result holds the file's path, or an error sentence when the store cannot be
 * opened, yields nothing, or the file cannot be written.
 */
#include "platform/win_types.hpp"  // windows.h, lean
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include <fstream>

#include "platform/tls_roots.hpp"

namespace nira::platform {

// OpenSSL does not read the store; its roots go out as PEM, as they are at each start.
TlsRoots systemTlsRoots(const std::filesystem::path& scratch) {
    const HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        return {{}, {}, "the Windows store of trusted certificates cannot be opened"};
    }
    std::string pem;
    for (PCCERT_CONTEXT cert = nullptr;
         (cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr;) {
        DWORD size = 0;
        // The first call, given a null buffer, only reports the size needed; a certificate that
        // fails it is skipped.
        if (!::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded,
                                    CRYPT_STRING_BASE64HEADER, nullptr, &size)) {
            continue;
        }
        std::string text(size, '\0');
        if (::CryptBinaryToStringA(cert->pbCertEncoded, cert->cbCertEncoded,
                                   CRYPT_STRING_BASE64HEADER, text.data(), &size)) {
            // After the second call, size counts the characters written without the terminating
            // null, so resize drops the spare byte.
            text.resize(size);
            pem += text;
        }
    }
    ::CertCloseStore(store, 0);
    if (pem.empty()) {
        return {{}, {}, "the Windows store of trusted certificates is empty"};
    }
    const std::filesystem::path file = scratch / "windows-roots.pem";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << pem;
    // Closing before the check lets a failed final flush show in the stream state.
    out.close();
    if (!out) {
        return {{},
                {},
                "the Windows trusted certificates cannot be written to \"" + file.string() + "\""};
    }
    return {file.string(), {}, {}};
}

}  // namespace nira::platform
