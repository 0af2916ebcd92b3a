/*
 * Runs the /transcribe route end to end: curl posts to a TestServer, wrapped ffprobe and ffmpeg
 * turn a clip into sound, and a Python HTTPS peer plays the transcription service. The tests and
 * the peer share no memory. They talk through files in a temporary folder: "mode" picks the next
 * answer, "go" releases a held one, and "peer.log" and "audio.wav" show what arrived. A test
 * therefore sets the mode and clears the log before it sends a request. The last test leaves the
 * server out and runs a separate program against the same peer, to see how a process ends in the
 * middle of an exchange.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <future>
#include <sstream>
#include <thread>

#include "http/transcribe_client.h"
#include "quillmoor/core/config.h"
#include "quillmoor/media/tools.h"
#include "support/http_fixture.h"

namespace quillmoor::http::testing {
namespace {

using namespace std::chrono_literals;
using quillmoor::test::read_file;
using quillmoor::test::write_file;
using quillmoor::testing::run_command;

// The page's own transcription service: an HTTPS peer on loopback whose
// certificate for tarnwick.app comes from a CA of the test's. The mode file
// says how it answers the next request; the log gets
// "POST <path> <content type> <cookie or ->" for every request it reads, and
// the request's audio is kept as "audio.wav". In the mode "delay" it logs
// "waiting" and answers only once the test makes the file "go"; it logs
// "closed" when the client goes first.
constexpr std::string_view kPeerScript = R"PY(
import base64, http.server, json, os, ssl, sys

folder = sys.argv[1]
def path(name): return os.path.join(folder, name)
def context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(path(name + '.pem'), path(name + '.key'))
    return ctx
ours, other = context('peer'), context('other')
def mode():
    with open(path('mode')) as f: return f.read().strip()
def note(line):
    with open(path('peer.log'), 'a') as f: f.write(line + '\n')

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args): pass
    def setup(self):
        self.request.do_handshake()
        super().setup()
    def answer(self, status, body, length=True):
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        if status in (301, 302): self.send_header('Location', '/api/transcribe-video')
        if length: self.send_header('Content-Length', str(len(body)))
        else: self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = not length
    def hold(self, go=False):
        # Until the client goes, or with go, until the file "go" appears.
        self.close_connection = True
        self.connection.settimeout(0.01)
        for i in range(6000):
            if go and os.path.exists(path('go')):
                os.remove(path('go'))
                return self.answer(200, b'{"segments":[{"text":"late"}]}')
            try:
                if not self.connection.recv(1024): break
            except TimeoutError:
                continue
            except Exception:
                break
        else:
            return note('held')
        note('closed')
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(path('audio.wav'), 'wb') as f:
            f.write(base64.b64decode(json.loads(body)['audio'], validate=True))
        note('POST %s %s %s' % (self.path, self.headers.get('Content-Type'), self.headers.get('Cookie', '-')))
        m = mode()
        if m == 'ok': self.answer(200, b'{"segments":[],"language":"en"}')
        elif m.startswith('status '): self.answer(int(m[7:]), b'{"segments":[]}')
        elif m == 'object': self.answer(200, b'{"segments":{}}')
        elif m == 'missing': self.answer(200, b'{"text":"hi"}')
        elif m == 'text': self.answer(200, b'segments')
        elif m == 'deep': self.answer(200, b'{"segments":[],"x":' + b'[' * 200 + b']' * 200 + b'}')
        elif m == 'huge':
            self.answer(200, b'{"segments":["' + b'x' * (9 << 20) + b'"]}', length=False)
        elif m == 'declared':
            self.send_response(200)
            self.send_header('Content-Length', str(8388609))
            self.end_headers()
            self.wfile.flush()
            self.hold()
        elif m == 'delay':
            note('waiting')
            self.hold(go=True)

class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    def get_request(self):
        sock, addr = self.socket.accept()
        ctx = other if mode() == 'other-ca' else ours
        return ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr
    def handle_error(self, request, client_address): pass

server = Server(('127.0.0.1', 0), Handler)
with open(path('port.tmp'), 'w') as f: f.write(str(server.server_address[1]))
os.rename(path('port.tmp'), path('port'))
server.serve_forever()
)PY";

// Runs a set-up command that everything after it depends on. Standard error is merged into the
// output so that the failure message shows why the command failed, and the abort keeps later steps
// from running on missing files.
void must(const std::string& command) {
  auto ran = run_command(command + " 2>&1");
  if (ran.exit_code != 0) {
    ADD_FAILURE() << command << "\n" << ran.out;
    std::abort();
  }
}

// A CA and a certificate for tarnwick.app signed by it, as "<name>.pem/.key".
void make_certificate(const std::filesystem::path& dir, const std::string& name) {
  // The single quote opened here is closed by each use after the file name, as in
  // '<dir>/peer-ca.key', so a folder with spaces works but one holding a single quote would not.
  const std::string d = "'" + dir.string() + "/";
  // Makes a self-signed CA of its own for each name, so that trusting one CA says nothing about
  // the other. The -nodes option leaves the key without a passphrase, which would otherwise be
  // prompted for.
  must("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=" + name +
       " CA' -keyout " + d + name + "-ca.key' -out " + d + name + "-ca.pem'");
  must("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=tarnwick.app -keyout " + d +
       name + ".key' -out " + d + name + ".csr'");
  // Clients match the host name against subjectAltName, and signing a request does not carry
  // extensions over by default, so they are handed to the signing step in this file.
  write_file(dir / (name + ".ext"), "subjectAltName=DNS:tarnwick.app\nextendedKeyUsage=serverAuth\n");
  must("openssl x509 -req -days 2 -in " + d + name + ".csr' -CA " + d + name + "-ca.pem' -CAkey " + d + name +
       "-ca.key' -CAcreateserial -extfile " + d + name + ".ext' -out " + d + name + ".pem'");
}

// Owns the Python process and the folder through which it is steered. The const methods only read
// or write files there, so they can be called while a request is in progress on another thread.
class Peer {
 public:
  // The order matters: the script loads both certificate chains as it starts and reads the mode
  // file on every accepted connection, so all of these must exist before it is launched.
  explicit Peer(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    make_certificate(dir_, "peer");
    make_certificate(dir_, "other");
    write_file(dir_ / "peer.py", std::string(kPeerScript));
    mode("ok");
    // The script's own output is discarded, so the shell prints nothing but the background
    // process's id, which the next line parses.
    auto started = run_command("/usr/bin/python3 '" + (dir_ / "peer.py").string() + "' '" + dir_.string() +
                               "' >/dev/null 2>&1 & echo $!");
    pid_ = std::stoi(started.out);
    // The script binds port 0, so the system picks a free port and the number is known only from
    // this file. It is written under another name and then renamed, so once it exists it is
    // complete. The wait lasts about 60 s (6000 times 10 ms).
    for (int i = 0; i < 6000 && !std::filesystem::exists(dir_ / "port"); ++i) std::this_thread::sleep_for(10ms);
    port_ = std::stoi(read_file(dir_ / "port"));
  }
  ~Peer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Takes effect with the next request: the script reads the file once at accept, to choose the
  // certificate, and again after the request's body, to choose the answer.
  void mode(const std::string& m) const { write_file(dir_ / "mode", m); }
  std::string log() const { return read_file(dir_ / "peer.log"); }
  // The script reopens the log in append mode for each line, so after this the next line starts an
  // empty file.
  void clear_log() const { write_file(dir_ / "peer.log", ""); }
  // Waits until the log holds `line` (the peer's own time limit is 60 s).
  bool wait_for(const std::string& line) const {
    // At least 90 s (9000 times 10 ms), longer than the peer holds a request, so the peer's own
    // limit runs out first.
    for (int i = 0; i < 9000; ++i) {
      // The newline is part of the search, so a line that is only partly written does not count
      // yet.
      if (log().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::filesystem::path audio() const { return dir_ / "audio.wav"; }
  // The peer deletes the file when it sees it, so one call releases one held request.
  void go() const { write_file(dir_ / "go", ""); }
  // Trusts only the "peer" CA, which is what makes the "other-ca" mode fail. The second entry
  // sends connections for tarnwick.app:443 to the loopback port, while the certificate is still
  // checked against the real host name.
  transcribe::Transport transport() const {
    return {(dir_ / "peer-ca.pem").string(), {"tarnwick.app:443:127.0.0.1:" + std::to_string(port_)}};
  }

 private:
  std::filesystem::path dir_;
  // Signalling -1 would reach every process the user may signal. The destructor runs only after
  // the constructor has completed, and by then this holds the script's id.
  pid_t pid_ = -1;
  int port_ = 0;
};

RouterSeams with_transport(const Peer& peer) {
  RouterSeams seams;
  seams.transcribe = peer.transport();
  return seams;
}

// The message is inserted without JSON escaping, so it must hold no quotes or backslashes. The
// result is compared with whole bodies, so the order of the keys counts too.
std::string invalid(const std::string& message) {
  return R"({"code":"invalid_request","error":")" + message + R"("})";
}
const std::string kDenied = R"({"code":"access_denied","error":"Access denied"})";
// Ends in a space so that a test can append the cookie part, giving for example "...
// application/json tarnwick_token=abc", or "-" when no cookie was sent.
const std::string kPost = "POST /api/transcribe-video application/json ";

// A paired page with a granted folder holding a two-second clip, its tools
// wrappers of the real ones that log their runs: ffprobe answers a source
// that is itself a probe JSON with that text, and ffmpeg touches the clip to
// another time while it runs when the file "replace" exists.
class TranscribeRelay : public ::testing::Test {
 protected:
  TranscribeRelay()
      : peer(scratch.path() / "peer"),
        server(false, with_transport(peer), {}, false, std::nullopt,
               [](Config& config, const std::filesystem::path& home) {
                 // The folder is created empty here, while the server is being configured; SetUp
                 // puts the wrappers into it before any request is made.
                 config.ffmpeg_dir = home / "tools";
                 std::filesystem::create_directories(home / "tools");
               }) {}

  void SetUp() override {
    media = server.home() / "media";
    std::filesystem::create_directories(media);
    const auto runs = server.home() / "runs";
    // The wrapper looks at a file called "input" in its working directory. If the first byte is
    // "{", the file's own text is printed as the probe result, so a test can claim any duration
    // without a real video. Otherwise exec hands over to the real tool, whose exit status is then
    // the wrapper's.
    tool("ffprobe", "echo ffprobe >> '" + runs.string() + "'\n"
                    "if [ \"$(head -c 1 input)\" = '{' ]; then exec cat input; fi\nexec /usr/bin/ffprobe \"$@\"");
    // The touch comes before the real ffmpeg starts and sets the clip's modification time to one
    // second after the epoch, so the clip has changed by the time extraction ends.
    tool("ffmpeg", "echo ffmpeg >> '" + runs.string() + "'\n"
                   "if [ -f '" + (server.home() / "replace").string() + "' ]; then touch -d @1 '" +
                       (media / "clip.m4a").string() + "'; fi\nexec /usr/bin/ffmpeg \"$@\"");
    // Calls the real ffmpeg by its full path, not the wrapper, so making the clip leaves no line
    // in "runs".
    must("/usr/bin/ffmpeg -hide_banner -loglevel error -f lavfi -i sine=frequency=440:duration=2 -c:a aac '" +
         (media / "clip.m4a").string() + "'");
    token = server.pair(kOrigin);
    // The false grants the folder without write access, which is enough for a relay that only
    // reads the clip. The returned id is kept so that a test can revoke exactly this grant.
    auto granted = server.core().grant_folder(kOrigin, media, false);
    ASSERT_TRUE(granted);
    grant = *granted;
  }
  void tool(const std::string& name, const std::string& body) {
    write_file(server.home() / "tools" / name, "#!/bin/sh\n" + body + "\n");
    ::chmod((server.home() / "tools" / name).c_str(), 0755);
  }
  // Goes through a shell with the body in single quotes, so the body must not contain one. An
  // empty with_token means the token paired for kOrigin; a request from another origin has to pass
  // its own.
  Answer relay(const std::string& body, const std::string& name = "clip.m4a", const std::string& origin = kOrigin,
               const std::string& with_token = "") const {
    return server.curl("-X POST -H 'x-tarnwick-token: " + (with_token.empty() ? token : with_token) +
                           "' -H 'Content-Type: application/json' --data-binary '" + body + "'",
                       "/transcribe/" + name, origin);
  }
  // Inspects the audio the peer last received. Each request overwrites that file, so it must be
  // read before the next relay.
  std::string soxi(const std::string& option) const {
    return run_command("soxi " + option + " '" + peer.audio().string() + "'").out;
  }
  std::string runs() const { return read_file(server.home() / "runs"); }

  // Members are built in this order and destroyed in reverse: the server needs the peer's port
  // when it is constructed, it stops before the peer does, and the folder both depend on goes
  // last.
  quillmoor::test::TempDir scratch;
  Peer peer;
  TestServer server;
  std::filesystem::path media;
  std::string token;
  std::string grant;
};

TEST_F(TranscribeRelay, SendsTheClipsSoundAndRelaysTheAnswer) {
  // The options may be an object or an array of token and seconds. An empty or absent token sends
  // no cookie, logged as "-", and null or absent seconds mean the whole two-second clip; only the
  // last case cuts it, to 1 s.
  struct Case {
    std::string body, cookie;
    double seconds;
  } cases[] = {
      {R"({"token":"abc"})", "tarnwick_token=abc", 2},
      {R"({"token":"","seconds":null})", "-", 2},
      {"{}", "-", 2},
      {R"(["A-z.0_~9",1])", "tarnwick_token=A-z.0_~9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer.clear_log();
    auto answer = relay(c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    EXPECT_EQ(answer.body, R"({"language":"en","segments":[]})") << "written anew, keys sorted";
    EXPECT_EQ(peer.log(), kPost + c.cookie + "\n");
    // One channel, 16,000 samples a second, 16 bits: soxi ends each value with a newline, so the
    // three answers join into one string.
    EXPECT_EQ(soxi("-c") + soxi("-r") + soxi("-b"), "1\n16000\n16\n");
    // The tolerance of 0.05 s is 800 samples at this rate, room for the padding that AAC encoding
    // can add.
    EXPECT_NEAR(std::stod(soxi("-D")), c.seconds, 0.05);
  }
  // Both permits are free again, so none of the four requests kept one.
  EXPECT_EQ(server.core().heavy_permits().available(), 2u);
}

TEST_F(TranscribeRelay, ServiceAnswersThatAreRefused) {
  const std::string failed = invalid("Transcription failed; check your Tarnwick login and transcription settings");
  const std::string too_large = invalid("Transcription response too large");
  const std::string no_segments = invalid("Transcription returned no segments");
  // "declared" announces 8,388,609 bytes, one more than 8 MiB, and then sends none. "huge" really
  // sends over 9 MiB and marks the end only by closing, so its size shows only while it is being
  // read.
  struct Case {
    std::string mode, expected;
  } cases[] = {
      {"status 401", failed},
      {"status 302", failed},  // redirects are not followed
      {"status 500", failed},
      {"huge", too_large},      // 9 MiB without a length
      {"declared", too_large},  // the length alone refuses it: the body never comes
      {"object", no_segments},
      {"missing", no_segments},
      {"text", invalid("Invalid transcription response")},
      {"deep", invalid("Invalid transcription response")},  // nested past 128 levels
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    peer.mode(c.mode);
    peer.clear_log();
    auto answer = relay(R"({"token":"abc"})");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, c.expected);
    // Only the start is compared, because in the mode "declared" the peer adds "closed" at a
    // moment of its own. It still proves that the request was sent before the refusal.
    EXPECT_TRUE(peer.log().starts_with(kPost + "tarnwick_token=abc\n")) << peer.log();
  }
  // A certificate of another CA: no request is ever sent.
  peer.mode("other-ca");
  peer.clear_log();
  // The peer does the handshake before it reads a request, so when the client rejects the
  // certificate the handler that writes the log is not reached.
  EXPECT_EQ(relay("{}").body, invalid("Transcription service could not be reached"));
  EXPECT_EQ(peer.log(), "");
}

TEST_F(TranscribeRelay, RequestsRefusedBeforeAnythingIsSent) {
  // Probes without a duration (0) and of 20 minutes.
  write_file(media / "unknown.mp4", R"({"format":{},"streams":[]})");
  write_file(media / "long.mp4", R"({"format":{"duration":"1200"},"streams":[]})");
  const std::string ten_minutes = invalid("Transcription supports up to 10 minutes per request");
  const std::string credential = invalid("Invalid server credential");
  const std::string options = invalid("Invalid transcription options");
  // Several cases sit just past a limit: 8,193 characters for a token, and 601 seconds against ten
  // minutes. With "{}" the length comes from the probe, so an unknown duration is refused like one
  // that is too long. A null token is an error, although null seconds are accepted.
  struct Case {
    std::string body, name, expected;
  } cases[] = {
      {R"({"token":")" + std::string(8193, 'a') + R"("})", "clip.m4a", credential},
      {R"({"token":"a b"})", "clip.m4a", credential},
      {R"({"seconds":0})", "clip.m4a", ten_minutes},
      {R"({"seconds":-1})", "clip.m4a", ten_minutes},
      {R"({"seconds":601})", "clip.m4a", ten_minutes},
      {"{}", "unknown.mp4", ten_minutes},
      {"{}", "long.mp4", ten_minutes},
      {R"({"token":"abc","x":1})", "clip.m4a", options},
      {R"({"seconds":"1"})", "clip.m4a", options},
      {R"({"token":null})", "clip.m4a", options},
      {R"(["abc",1,2])", "clip.m4a", options},
      {"{}", "missing.m4a", kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " " + c.name);
    // Only the bodies are compared, since the statuses differ: a missing clip is denied with 403,
    // the others are invalid requests.
    EXPECT_EQ(relay(c.body, c.name).body, c.expected);
  }
  // 8,192 characters still pass.
  EXPECT_EQ(relay(R"({"token":")" + std::string(8192, 'a') + R"("})").status, 200);

  // Both heavy permits taken.
  {
    // Both results are named so that the permits last until the end of the block; the relay inside
    // must answer "busy" instead of waiting for one.
    auto first = server.core().heavy_permits().try_acquire();
    auto second = server.core().heavy_permits().try_acquire();
    EXPECT_EQ(relay("{}").body, R"({"code":"busy","error":"Too many requests"})");
  }
  // A clip replaced while its sound is extracted.
  write_file(server.home() / "replace", "");
  // The ffmpeg wrapper changes the clip's time during extraction, so the sound may no longer
  // belong to the file that was checked. The relay denies access and sends nothing.
  EXPECT_EQ(relay("{}").body, kDenied);
  std::filesystem::remove(server.home() / "replace");
  // The log is not cleared anywhere in this test, so this one comparison covers every request made
  // above.
  EXPECT_EQ(peer.log(), kPost + "tarnwick_token=" + std::string(8192, 'a') + "\n")
      << "only the 8,192-character case was sent";
  EXPECT_EQ(server.core().heavy_permits().available(), 2u);
}

TEST_F(TranscribeRelay, DevelopmentOriginNeverRunsATool) {
  const std::string dev = "http://localhost:5173";
  const std::string dev_token = server.pair(dev);
  // This origin has its own token and a grant on the same folder, so neither of those can be the
  // reason for the refusal below.
  ASSERT_TRUE(server.core().grant_folder(dev, media, false));
  auto answer = relay("{}", "clip.m4a", dev, dev_token);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, kDenied);
  // Neither wrapper was started, and the empty probe cache below agrees that no probe result was
  // stored.
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(server.core().media_tools().probe_cache_size(), 0u);
}

TEST_F(TranscribeRelay, AccessIsCheckedWhileTheServiceWorks) {
  peer.mode("delay");
  // Another origin's grant moves the change counter: the exchange goes on.
  const std::string other = "https://www.tarnwick.app";
  server.pair(other);
  // The relay blocks until the peer answers, so it runs on a thread of its own while this one
  // changes grants. If an assertion returns early, the future's destructor still waits for that
  // thread, so the captured fixture stays alive long enough.
  auto late = std::async(std::launch::async, [&] { return relay("{}"); });
  // The peer logs this only after it has read the whole request, so the grant below lands in the
  // middle of the exchange.
  ASSERT_TRUE(peer.wait_for("waiting"));
  ASSERT_TRUE(server.core().grant_folder(other, server.home(), false));
  peer.go();
  EXPECT_EQ(late.get().body, R"({"segments":[{"text":"late"}]})");

  // Revoking the clip's grant answers at once and drops the exchange.
  peer.clear_log();
  auto revoked = std::async(std::launch::async, [&] { return relay("{}"); });
  // The log was cleared after the first exchange; otherwise its old "waiting" line would match at
  // once and the grant could be revoked before this request had arrived.
  ASSERT_TRUE(peer.wait_for("waiting"));
  ASSERT_TRUE(server.core().revoke_grant(grant));
  // The file "go" is not made this time, so the answer cannot have come from the peer; it is the
  // revocation that ends the request.
  auto got = revoked.get();
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, kDenied);
  // The peer logs "closed" when its read finds the connection gone, which shows that the exchange
  // itself was dropped and not merely left behind.
  EXPECT_TRUE(peer.wait_for("closed")) << peer.log();
  EXPECT_EQ(server.core().heavy_permits().available(), 2u);
}

// A process that ends while an exchange runs drops it and waits for its
// thread before the TLS library's own clean-up at exit: the end neither
// hangs on the exchange nor fails. The process is a program of its own, so
// that it carries none of this test program's threads.
TEST(TranscribeExchange, EndingTheProcessClosesARunningExchange) {
  quillmoor::test::TempDir scratch;
  Peer peer(scratch.path() / "peer");
  peer.mode("delay");
  // Kept in a local because argv below points into its strings, which must outlive the spawn call.
  const auto transport = peer.transport();
  const std::string log = (scratch.path() / "peer" / "peer.log").string();
  const char* argv[] = {QUILLMOOR_EXCHANGE_CHILD, transport.ca_file.c_str(), transport.connect_to.at(0).c_str(),
                        log.c_str(), nullptr};
  pid_t child = -1;
  // posix_spawn returns the error number itself, so 0 is the one success value.
  ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 6000 && ended == 0; ++i) {
    // With WNOHANG the call gives 0 while the child still runs and its id once it has ended, which
    // allows a limit of about 60 s where a blocking wait would hang together with the child.
    ended = ::waitpid(child, &status, WNOHANG);
    if (ended == 0) std::this_thread::sleep_for(10ms);
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the process did not end within 60 s";
  }
  // WIFEXITED comes first because the exit code means something only after a normal exit; a crash
  // during clean-up ends the process by a signal and fails here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_TRUE(peer.wait_for("closed")) << peer.log();
}

}  // namespace
}  // namespace quillmoor::http::testing
