// A throwaway self-signed certificate for TLS tests, made with the OpenSSL API.
#pragma once

#include "base/result.hpp"

#include <string>

namespace ravo::testsupport {

// Writes a PEM certificate (CN and subjectAltName for commonName, valid for a day) and its
// PEM private key (EC P-256) to the two paths; the key file is readable by its owner only.
base::Result<void> WriteSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                                       const std::string& commonName = "localhost");

}  // namespace ravo::testsupport
