#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace quillmoor::update::testing {

// A fresh folder under the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a program (no shell) with stdin, stdout and stderr on /dev/null; its exit status.
int run(const std::vector<std::string>& argv);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string base64(std::string_view bytes);

// A minisign key pair made by the real minisign program, without a password.
class Signer {
 public:
  explicit Signer(const std::filesystem::path& dir);
  // The base64 of the public-key file, as the program stores its key.
  std::string public_key_text() const;
  // The base64 of the signature file that minisign writes for `data`.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool legacy = false) const;

 private:
  std::filesystem::path dir_;
};

// A loopback HTTPS server with a certificate from a CA made by openssl. It
// serves files below `root()` at the same paths, and under
// "/downloads/quillmoor/test/": "status/N" (status N, Location to latest.json),
// "declare/N/M" (declares N bytes, sends M, closes), "hold/N" (declares N
// bytes, sends none and keeps the link open), "undeclared/M" (M bytes, length
// by closing), "chunked/M" and "chunked/M/N" (M bytes in chunks under a
// Content-Length of N).
class TlsServer {
 public:
  TlsServer();
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& ca_file() const { return ca_; }
  // "https://127.0.0.1:PORT/downloads/quillmoor/"
  std::string base() const;
  int port() const { return port_; }
  // The server's log: "connect" for every accepted TCP link, and
  // "GET <path> <Cache-Control>" for every request.
  std::vector<std::string> log() const;

 private:
  TempDir dir_;
  std::filesystem::path root_, ca_, log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quillmoor::update::testing
