#pragma once

// The peers' shared TLS identity: one certificate (PEM) and its private key (PKCS#8 PEM). It is a setting, read
// from files; `default_identity_dir()` is the folder "identity" beside the running program, and the variable
// VESSIQ_IDENTITY_DIR overrides it. `scripts/make-identity.sh` makes a pair.

#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace vessiq::quic {

struct Identity {
  std::string cert_pem;  // the certificate, or a chain whose first certificate is the peers' trust root
  std::string key_pem;   // the private key of the first certificate
};

/// VESSIQ_IDENTITY_DIR when set, else "<folder of the program>/identity".
std::filesystem::path default_identity_dir();
/// Reads "cert.pem" and "key.pem" from `dir`.
Result<Identity> load_identity(const std::filesystem::path& dir);
/// Reads the two files.
Result<Identity> load_identity(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

}  // namespace vessiq::quic
