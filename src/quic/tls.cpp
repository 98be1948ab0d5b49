/*
 * Finds and reads the certificate and key files that make up an Identity. The one-argument
 * load_identity adds the two fixed file names and passes on to the other overload, which reads the
 * certificate first and then the key as raw bytes; the PEM text is not parsed here.
 */
#include "quic/tls.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vessiq::quic {

namespace {

Result<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail(Error::from_errno(errno).context(fmt::format("failed to read {}", path.string())));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::filesystem::path default_identity_dir() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("VESSIQ_IDENTITY_DIR"); dir != nullptr && *dir != '\0')
    return dir;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without a readable link the result is a relative path, so it depends on the working directory.
  if (ec)
    return "identity";
  return exe.parent_path() / "identity";
}

Result<Identity> load_identity(const std::filesystem::path& dir) {
  return load_identity(dir / "cert.pem", dir / "key.pem");
}

Result<Identity> load_identity(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  Identity identity;
  VESSIQ_TRY_ASSIGN(identity.cert_pem, read_file(cert_file));
  VESSIQ_TRY_ASSIGN(identity.key_pem, read_file(key_file));
  return identity;
}

}  // namespace vessiq::quic
