/*
 * Gives tests scratch folders, file access, minisign signatures and a live HTTPS server. External
 * programs start through the local spawn wrapper; run waits for one to end, and must_run turns a
 * non-zero status into an exception. TlsServer draws on nearly all of this: it makes certificates
 * in its own TempDir, writes out the embedded Python script, starts it and waits for the port
 * file. From then on the two processes share only files: the served tree, and the log that log()
 * reads back.
 */
#include "support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../../quillmoor-audio/tests/child_process.h"

namespace quillmoor::update::testing {

namespace fs = std::filesystem;

namespace {

// Its output goes nowhere; a program that cannot start is an error.
pid_t spawn(const std::vector<std::string>& argv) {
  const pid_t pid = quillmoor::testing::spawn(argv);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

void must_run(const std::vector<std::string>& argv) {
  // The message reads argv[1] too, so callers must pass at least one argument after the program
  // name.
  if (run(argv) != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
}

// Serves the layout described in support.h. Connections are logged before
// the TLS handshake, so a client that never connects leaves no trace.
constexpr std::string_view kServerScript = R"PY(
import http.server, os, socket, ssl, sys

root, cert, key, port_file, log_file = sys.argv[1:6]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)

def note(line):
    with open(log_file, 'a') as f:
        f.write(line + '\n')

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def setup(self):
        self.request.do_handshake()
        super().setup()

    def hold(self):
        # Keep the link open until the client goes away (or 20 s pass).
        self.close_connection = True
        try:
            self.connection.settimeout(20)
            while self.connection.recv(1024):
                pass
        except Exception:
            pass

    def do_GET(self):
        note('GET %s %s' % (self.path, self.headers.get('Cache-Control', '-')))
        test = '/downloads/quillmoor/test/'
        if self.path.startswith(test):
            parts = self.path[len(test):].split('/')
            kind, args = parts[0], [int(p) for p in parts[1:]]
            if kind == 'status':
                self.send_response(args[0])
                self.send_header('Location', '/downloads/quillmoor/latest.json')
                self.send_header('Content-Length', '0')
                self.end_headers()
            elif kind == 'declare':
                self.send_response(200)
                self.send_header('Content-Length', str(args[0]))
                self.end_headers()
                self.wfile.write(b'x' * args[1])
                self.close_connection = True
            elif kind == 'hold':
                self.send_response(200)
                self.send_header('Content-Length', str(args[0]))
                self.end_headers()
                self.wfile.flush()
                self.hold()
            elif kind == 'undeclared':
                self.send_response(200)
                self.send_header('Connection', 'close')
                self.end_headers()
                self.wfile.write(b'x' * args[0])
                self.close_connection = True
            elif kind == 'chunked':
                # chunked/M, or chunked/M/N that also claims a length of N
                self.send_response(200)
                if len(args) > 1:
                    self.send_header('Content-Length', str(args[1]))
                self.send_header('Transfer-Encoding', 'chunked')
                self.end_headers()
                left = args[0]
                while left > 0:
                    n = min(left, 4096)
                    self.wfile.write(b'%x\r\n' % n + b'x' * n + b'\r\n')
                    left -= n
                self.wfile.write(b'0\r\n\r\n')
            return
        path = os.path.join(root, self.path.lstrip('/'))
        if '..' in self.path or not os.path.isfile(path):
            self.send_response(404)
            self.send_header('Content-Length', '0')
            self.end_headers()
            return
        with open(path, 'rb') as f:
            body = f.read()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = self.socket.accept()
        note('connect')
        return ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass

server = Server(('127.0.0.1', 0), Handler)
with open(port_file + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + '.tmp', port_file)
server.serve_forever()
)PY";

}  // namespace

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in this buffer, so path_ may
  // be taken from it only after the call.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quillmoor-update-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

int run(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(argv);
  int status = 0;
  // A signal can interrupt the wait, which then returns -1 with the child still unreaped, so the
  // call is repeated.
  while (waitpid(pid, &status, 0) < 0) {
  }
  // An exit with 3 gives 3, while death by SIGKILL (9) gives 137, as a shell reports it. A program
  // that itself exits with 137 looks the same.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  // Inserting an empty file's buffer sets the fail bit on `out`, but str() still returns an empty
  // string, so an empty file is not an error.
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Missing parent folders are made first, so tests can write deep paths below a server root
  // directly.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes need 4 characters plus 1, so 5 here and 4
  // after the resize. Empty input needs 1 and ends as an empty string.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Signer::Signer(const fs::path& dir) : dir_(dir) {
  // -W makes a key without a password; run gives the program no terminal input, so a prompt could
  // not be answered. The file names are fixed, so each Signer needs a folder of its own.
  must_run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string Signer::public_key_text() const { return base64(read_file(dir_ / "key.pub")); }

std::string Signer::sign(std::string_view data, std::string_view trusted_comment, bool legacy) const {
  // Every call reuses these two names and replaces their contents, so calls on one folder must not
  // overlap, even though the method is const.
  const auto file = dir_ / "signed-data";
  const auto sig = dir_ / "signed-data.minisig";
  write_file(file, data);
  std::vector<std::string> argv{"minisign", "-S", "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                "-x", sig.string(), "-t", std::string(trusted_comment)};
  // -l selects minisign's legacy format, which signs the data itself instead of its hash.
  if (legacy) argv.push_back("-l");
  must_run(argv);
  return base64(read_file(sig));
}

TlsServer::TlsServer() {
  const auto& d = dir_.path();
  root_ = d / "www";
  ca_ = d / "ca.pem";
  log_ = d / "server.log";
  fs::create_directories(root_);
  // Despite its name, this gives the full path of any file in the server's folder, as a string for
  // argv.
  const auto key = [&](const char* name) { return (d / name).string(); };
  // The self-signed CA comes first because it must sign the server's certificate below. -nodes
  // leaves the key unencrypted, so nothing asks for a passphrase.
  must_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key("ca.key"), "-out", ca_.string(), "-days", "2", "-subj", "/CN=Quillmoor test CA"});
  must_run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key("server.key"), "-out", key("server.csr"), "-subj", "/CN=127.0.0.1"});
  write_file(d / "server.ext",
             "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  must_run({"openssl", "x509", "-req", "-in", key("server.csr"), "-CA", ca_.string(), "-CAkey", key("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", key("server.ext"), "-out", key("server.pem")});
  write_file(d / "server.py", kServerScript);
  // The log must exist before the first connection, because read_file throws on a missing file and
  // log() would fail on an idle server.
  write_file(log_, "");

  const auto port_file = d / "port";
  // The order after the script must match its sys.argv[1:6]: root, certificate, key, port file,
  // log file.
  pid_ = spawn({"/usr/bin/python3", key("server.py"), root_.string(), key("server.pem"), key("server.key"),
                port_file.string(), log_.string()});
  // Until it says its port or ends; the limit only stops a server that
  // hangs (a busy machine starts Python slowly).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(15);
  bool ended = false;
  while (!fs::exists(port_file) && !ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // With WNOHANG the call returns 0 while the server runs and its pid once it has ended, which
    // also reaps it.
    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
  }
  // A reaped pid may be given to another process, so -1 keeps the destructor from signalling it.
  if (ended) pid_ = -1;
  if (!fs::exists(port_file)) throw std::runtime_error("test server did not start");
  // The script writes the port under a temporary name and then renames it, so a port file that
  // exists already holds the whole number.
  port_ = std::stoi(read_file(port_file));
}

TlsServer::~TlsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waiting here means the server is gone before dir_, destroyed after this body, removes the
    // folder it serves and logs to.
    waitpid(pid_, &status, 0);
  }
}

// Files for these addresses belong under root() / "downloads/quillmoor", since the server maps the
// whole URL path below its root.
std::string TlsServer::base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/downloads/quillmoor/"; }

std::vector<std::string> TlsServer::log() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(log_));
  // The newline ending the last entry adds no empty line: "connect\nGET /a -\n" gives two entries,
  // and an empty log gives none. The "-" stands for a request without Cache-Control.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quillmoor::update::testing
