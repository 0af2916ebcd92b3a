// The update flow against a loopback release server with real minisign
// signatures: checks, the permit, installation and the install layer.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "app_fixture.h"
#include "support/free_port.h"
#include "quillmoor/app/install.h"
#include "quillmoor/app/lifecycle.h"
#include "quillmoor/audio_service/service.h"
#include "quillmoor/http/server.h"
#include "quillmoor/player/state.h"
#include "quillmoor/update/trust.h"
#include "support.h"
#include "support/run_command.h"

namespace quillmoor::app::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillmoor::test::read_file;
using quillmoor::test::free_port;
using quillmoor::test::write_file;

// Serves both as the platform key in the manifest and as part of the archive's file name.
const std::string kTarget = "linux-x86_64";
// The one message for a failure in either the install or the restart step; the underlying reason,
// such as "exec failed", does not reach the caller.
const std::string kFailed = "Installation failed; the previous app may need restoring";

// Writes a gzip tar from entries {"name", "type": "file"|"dir"|"symlink",
// "data", "target", "mode"}, as a release tool could.
std::string make_archive(const fs::path& dir, const json& entries) {
  // The entries travel as a JSON file, so names and contents need no shell quoting. Python's
  // tarfile writes names such as "../escape" as given, which the tests for unsafe archives depend
  // on.
  write_file(dir / "entries.json", entries.dump());
  write_file(dir / "make.py", R"PY(
import io, json, sys, tarfile
entries = json.load(open(sys.argv[1]))
with tarfile.open(sys.argv[2], 'w:gz') as tar:
    for e in entries:
        info = tarfile.TarInfo(e['name'])
        info.mode = e.get('mode', 0o644)
        data = e.get('data', '').encode()
        if e['type'] == 'dir':
            info.type = tarfile.DIRTYPE
            info.mode = e.get('mode', 0o755)
            tar.addfile(info)
        elif e['type'] == 'symlink':
            info.type = tarfile.SYMTYPE
            info.linkname = e['target']
            tar.addfile(info)
        else:
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
)PY");
  // The file names are fixed, so a second call with the same folder overwrites the first archive.
  // Callers get the bytes, not the path, and earlier results stay usable.
  const auto out = dir / "release.tar.gz";
  auto made = quillmoor::testing::run_command("python3 '" + (dir / "make.py").string() + "' '" +
                                              (dir / "entries.json").string() + "' '" + out.string() + "'");
  EXPECT_EQ(made.exit_code, 0);
  return read_file(out);
}

// A program as the release ships it: a script that says its version.
json program(const std::string& version) {
  // The octal 0755 becomes the plain number 493 in the JSON, which Python reads back as the same
  // permission bits.
  return {{"name", "tarnwick-quillmoor"}, {"type", "file"}, {"mode", 0755},
          {"data", "#!/bin/sh\necho " + version + "\n"}};
}

// The comment that is signed along with the data. The version after the tab ties a signature to
// one release: an archive for 0.2.2 signed with "version:0.2.3" is refused although the signature
// itself is valid.
std::string comment_for(const std::string& version) { return "timestamp:1797300000\tversion:" + version; }

// Names files and folders relative to dir. Directory iteration has no fixed order, so the names
// are sorted before tests compare them with literal lists.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::ranges::sort(names);
  return names;
}

// Gives each test an installed 0.2.1 tree in a temporary home, a loopback TLS server and a fresh
// signing key. A test publishes a release, calls the app's commands and reads the snapshot; the
// hooks in the settings write to events, which shows what ran and in which order. Installation is
// real and works on the temporary tree, while the restart is only recorded.
class UpdatesTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    fs::create_directories(installed());
    write_file(installed() / "tarnwick-quillmoor", "#!/bin/sh\necho 0.2.1\n");
    fs::permissions(installed() / "tarnwick-quillmoor", fs::perms(0755));
    // A marker for the tree swap: it must survive every refused update and be gone after a
    // successful one.
    write_file(installed() / "old-only.txt", "old");
    use(settings());
  }
  void TearDown() override {
    // Automatic checks never end by themselves: stop the runtime first.
    runtime.stop();
    // Both joins belong here and not in a destructor: the hooks use mutex and events, which are
    // destroyed before the members of the base class, so no task may still be running by then.
    runtime.join();
    blocking.join();
  }

  fs::path home_dir() const { return home.path() / "user"; }
  // This is the one folder below the home directory where an installed app may update itself, so
  // the default settings pass the folder check.
  fs::path installed() const { return home_dir() / "Applications" / "tarnwick-quillmoor"; }
  fs::path www() const { return server.root() / "downloads" / "quillmoor"; }

  // Starts from the built-in settings and points them at the loopback server, the test's key and
  // the temporary home. Tests change the returned copy and hand it to use(). The lambdas capture
  // this, so the settings must not outlive the fixture.
  UpdateSettings settings() {
    UpdateSettings s = UpdateSettings::built_in();
    s.base_url = server.base();
    s.public_key = signer.public_key_text();
    s.ca_file = server.ca_file().string();
    s.target = kTarget;
    s.executable = [this] { return std::optional<fs::path>(installed() / "tarnwick-quillmoor"); };
    s.home = [this] { return std::optional<std::string>(home_dir().string()); };
    s.install = [this](const fs::path& folder, std::string_view bytes) {
      record("install");
      return install_archive(folder, bytes);
    };
    // Reports success without replacing the process, so the test goes on and can look at the state
    // an app would have just before its restart.
    s.restart = [this](const Core&, const fs::path& program) {
      record("restart " + program.filename().string());
      return update::Outcome<void>();
    };
    return s;
  }
  // Replaces the whole Updates object, so it has to come before automatic checks are started or a
  // reference into the old object is taken.
  void use(UpdateSettings s) { updates = Updates(std::move(s)); }

  void record(const std::string& what) {
    // Hooks may run on another thread than the test. The tests read events without the lock, which
    // holds only because they do so after call() has returned.
    std::lock_guard lock(mutex);
    events.push_back(what);
  }

  // Describes one release to publish; left alone it is a valid, newer 0.2.2. Each setter changes
  // one thing and returns the object, so a test case names just its deviation, as in
  // Release().with(archive).signed_as("0.2.3").
  struct Release {
    std::string version = "0.2.2";
    std::string archive;           // empty: a plain release of `version`
    std::string signed_for;        // empty: `version`
    std::string served;            // bytes served in place of the archive, when set
    bool copy = true;              // publish the per-version copy
    std::function<void(json&)> edit_copy;  // changes the per-version copy only
    std::string platform = kTarget;

    Release& of(std::string v) { return version = std::move(v), *this; }
    Release& with(std::string bytes) { return archive = std::move(bytes), *this; }
    Release& signed_as(std::string v) { return signed_for = std::move(v), *this; }
    Release& serving(std::string bytes) { return served = std::move(bytes), *this; }
    Release& without_copy() { return copy = false, *this; }
    Release& copy_edited(std::function<void(json&)> f) { return edit_copy = std::move(f), *this; }
    Release& only_for(std::string p) { return platform = std::move(p), *this; }
  };

  // Publishes "latest.json", its signature, the per-version copy and the file.
  void publish(Release r) {
    if (r.archive.empty()) {
      // Plain archives are kept per version, so Python runs once for each. The lookup inserts an
      // empty string for a new version, and that emptiness means "not built yet".
      auto& plain = plain_archives[r.version];
      if (plain.empty()) plain = make_archive(work.path(), json::array({program(r.version)}));
      r.archive = plain;
    }
    // The name uses kTarget even for only_for("darwin-aarch64"): such a release differs only in
    // the platform key of its manifest.
    const std::string name = "tarnwick-quillmoor-" + kTarget + ".tar.gz";
    const std::string dir = update::release_directory_url(r.version, server.base());
    // Signature, hash and size all describe r.archive, while r.served may go to disk in its place.
    // That gap is how a test makes a download that contradicts a correctly signed manifest.
    const std::string file_signature =
        signer.sign(r.archive, comment_for(r.signed_for.empty() ? r.version : r.signed_for));
    json artifact = {{"url", dir + name},
                     {"signature", file_signature},
                     {"sha256", sha256(r.archive)},
                     {"size", r.archive.size()}};
    json manifest = {{"version", r.version},
                     {"notes", "Notes of " + r.version},
                     {"pub_date", "2026-12-01T00:00:00Z"},
                     {"platforms", {{r.platform, artifact}}},
                     {"downloads", json::object()}};
    const std::string body = manifest.dump(2);
    write_file(www() / "latest.json", body);
    // The signature covers the exact bytes of body, so the same string must be written and signed;
    // dumping the manifest again with another indent would break it.
    write_file(www() / "latest.json.sig", signer.sign(body, comment_for(r.version)));
    const auto release_dir = www() / "releases" / r.version;
    // Cases often reuse a version. Without this, a copy left by an earlier case would still be
    // served when without_copy() asks for none.
    fs::remove_all(release_dir);
    if (r.copy) {
      json copy = manifest;
      if (r.edit_copy) r.edit_copy(copy);
      // Written compactly while latest.json is indented, so an untouched release passes only if
      // the two are compared by content and not byte by byte.
      write_file(release_dir / "latest.json", copy.dump());
    }
    write_file(release_dir / name, r.served.empty() ? r.archive : r.served);
  }

  static std::string sha256(const std::string& bytes) {
    quillmoor::update::testing::TempDir dir;
    write_file(dir.path() / "f", bytes);
    auto out = quillmoor::testing::run_command("sha256sum '" + (dir.path() / "f").string() + "'");
    // The output starts with the 64 hex digits of the hash, followed by the file name. Using the
    // system tool keeps the expected value independent of the app's own hashing.
    return out.out.substr(0, 64);
  }

  // The command itself succeeds even when the check ends in an error; the outcome is in the
  // snapshot, which is why that is returned.
  json check() {
    auto done = call("check_update");
    EXPECT_TRUE(done) << done.error();
    return updates.snapshot();
  }

  std::size_t requests() const {
    std::size_t n = 0;
    // The comparison adds 1 for a log line that begins with "GET " and 0 otherwise.
    for (const auto& line : server.log()) n += line.rfind("GET ", 0) == 0;
    return n;
  }

  template <class F>
  static bool wait_for(F done) {
    // The condition is tested before the clock, so one that already holds returns at once. Callers
    // must look at the result: false means the limit passed first.
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  quillmoor::update::testing::TlsServer server;
  quillmoor::update::testing::TempDir keys;
  quillmoor::update::testing::TempDir work;
  // Built from keys.path(), so it must stay declared after keys: members are initialised in the
  // order of their declaration.
  quillmoor::update::testing::Signer signer{keys.path()};
  std::map<std::string, std::string> plain_archives;
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST_F(UpdatesTest, ChecksFindTheStateOfTheRelease) {
  EXPECT_EQ(updates.snapshot(), (json{{"state", "idle"}}));
  // Nothing has been published yet, and a server without a release counts as "unpublished", not as
  // an error.
  EXPECT_EQ(check(), (json{{"state", "unpublished"}}));

  struct Case {
    const char* what;
    Release release;
    json state;
    bool pending;
  };
  const std::vector<Case> cases{
      {"another platform only", Release().only_for("darwin-aarch64"), {{"state", "unpublished"}}, false},
      {"the running version", Release().of("0.2.1"), {{"state", "current"}}, false},
      {"an older version", Release().of("0.2.0"), {{"state", "current"}}, false},
      {"a newer version", Release(), {{"notes", "Notes of 0.2.2"}, {"state", "available"}, {"version", "0.2.2"}}, true},
  };
  // All cases run against the same Updates object, so each check also has to replace the state
  // left by the one before. The case with a pending update comes last.
  for (const auto& c : cases) {
    publish(c.release);
    EXPECT_EQ(check(), c.state) << c.what;
    EXPECT_EQ(updates.has_pending(), c.pending) << c.what;
  }
}

TEST_F(UpdatesTest, AChangedReleaseOrABadSignatureEndsTheCheckInError) {
  struct Case {
    const char* what;
    Release release;
  };
  // In all three cases latest.json and its signature are valid; only the per-version copy is
  // changed or absent. The first case alters a part the installer would not use for this target,
  // so the comparison must cover the whole manifest.
  const std::vector<Case> cases{
      {"a copy that differs only in downloads",
       Release().copy_edited([](json& m) { m["downloads"]["zip"] = m["platforms"][kTarget]; })},
      {"no per-version copy", Release().without_copy()},
      {"a copy that is not newer", Release().copy_edited([](json& m) { m["version"] = "0.2.1"; })},
  };
  auto error = [](const char* message) { return json{{"message", message}, {"state", "error"}}; };
  for (const auto& c : cases) {
    publish(c.release);
    EXPECT_EQ(check(), error("Release changed; check again")) << c.what;
    EXPECT_FALSE(updates.has_pending()) << c.what;
  }

  // A newer release was pending: a failing check drops it first.
  publish(Release());
  check();
  ASSERT_TRUE(updates.has_pending());
  // Two bytes that are not valid UTF-8, with an explicit length. The check has to report them as a
  // bad signature instead of failing while it decodes the text.
  write_file(www() / "latest.json.sig", std::string("\xff\xfe", 2));
  EXPECT_EQ(check(), error("Invalid signature"));
  EXPECT_FALSE(updates.has_pending());
}

// The literal equals kTarget, so this also ties the suite to x86-64 Linux.
TEST_F(UpdatesTest, TheTargetNamesThisSystemAndProcessor) { EXPECT_EQ(update_target(), "linux-x86_64"); }

// A server that takes connections and never answers; closing it resets them.
class SilentServer {
 public:
  SilentServer() {
    // Close-on-exec keeps programs started by the tests from inheriting the listener; an inherited
    // descriptor would hold it open after close().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so bind lets the kernel choose a free one and getsockname reads it back.
    // Nothing calls accept: the kernel completes connections into the listen queue by itself, and
    // the client then waits for a TLS answer that does not come.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(); }
  // Can be called twice: a test may close early to end a stalled check, and the destructor calls
  // it again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/downloads/quillmoor/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(UpdatesTest, AStalledCheckTimesOutAndFreesThePermit) {
  SilentServer silent;
  auto s = settings();
  s.base_url = silent.base();
  // Short enough to keep the test quick. The silent server never ends the check, so this limit has
  // to.
  s.check_limit = std::chrono::milliseconds(300);
  use(s);
  EXPECT_EQ(check(), (json{{"message", "Update check timed out"}, {"state", "error"}}));
  // The single permit must be back after a timeout, or every later check and installation would be
  // refused.
  EXPECT_EQ(updates.shared().operation.available(), 1u);
}

TEST_F(UpdatesTest, AManualCheckDuringAnAutomaticOneIsRefused) {
  SilentServer silent;
  auto s = settings();
  s.base_url = silent.base();
  use(s);
  std::thread automatic([&] { EXPECT_TRUE(run_check(state(), true)); });
  // Seeing "checking" proves that the automatic check holds the permit; without the wait, the
  // manual check could win the race and block on the silent server.
  ASSERT_TRUE(wait_for([&] { return updates.snapshot() == json{{"state", "checking"}}; }));
  auto manual = call("check_update");
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error(), "An update operation is already running");
  // Checks and installations share the one permit, so this is refused for the running check before
  // it is asked whether an update is pending.
  auto install = call("install_update");
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "An update operation is already running");
  silent.close();  // the automatic check fails and ends
  automatic.join();
  // Only the state is compared, since the message depends on how the connection broke.
  EXPECT_EQ(updates.snapshot()["state"], "error");
  EXPECT_EQ(updates.shared().operation.available(), 1u);
}

TEST_F(UpdatesTest, TicksSkipWhileAnUpdateIsAvailableAndManualChecksRunAgain) {
  publish(Release());
  auto s = settings();
  s.first_check = std::chrono::milliseconds(0);
  s.period = std::chrono::milliseconds(5);
  use(s);
  ASSERT_EQ(check()["state"], "available");
  // Counted after the first check and before the ticks start, so any request a tick sends would
  // show as a difference.
  const auto sent = requests();
  ASSERT_TRUE(start_automatic_checks(state()));
  ASSERT_TRUE(wait_for([&] { return updates.automatic_ticks() >= 3; }));
  EXPECT_EQ(requests(), sent);
  EXPECT_EQ(check()["state"], "available");
  EXPECT_GT(requests(), sent);
  EXPECT_TRUE(updates.has_pending());
}

TEST_F(UpdatesTest, AnAutomaticTickChecksWhenNothingIsPending) {
  publish(Release().of("0.2.1"));
  auto s = settings();
  s.first_check = std::chrono::milliseconds(0);
  use(s);
  ASSERT_TRUE(start_automatic_checks(state()));
  // The snapshot is read straight after this, which relies on a tick being counted only when its
  // check has ended.
  ASSERT_TRUE(wait_for([&] { return updates.automatic_ticks() >= 1; }));
  EXPECT_EQ(updates.snapshot(), (json{{"state", "current"}}));
}

TEST_F(UpdatesTest, AKeylessBuildIsDisabledAndItsTicksSendNothing) {
  auto s = settings();
  s.public_key.clear();
  s.first_check = std::chrono::milliseconds(0);
  s.period = std::chrono::milliseconds(5);
  use(s);
  disable_without_key(updates);
  EXPECT_EQ(updates.snapshot(), (json{{"state", "disabled"}}));
  EXPECT_FALSE(start_automatic_checks(state()));

  // Ticks that find the state disabled send nothing either. While the test
  // holds the permit the ticks find it taken; it is given back only once the
  // state says "disabled".
  s = settings();
  s.first_check = std::chrono::milliseconds(0);
  s.period = std::chrono::milliseconds(5);
  use(s);
  auto permit = updates.shared().operation.try_acquire();
  ASSERT_TRUE(start_automatic_checks(state()));
  ASSERT_TRUE(wait_for([&] { return updates.automatic_ticks() >= 1; }));
  updates.set({{"state", "disabled"}});
  permit.reset();
  // Read after the permit is back. A tick under way at this moment may still have found it taken,
  // so three more are awaited to be sure that some met the disabled state with the permit free.
  const auto before = updates.automatic_ticks();
  ASSERT_TRUE(wait_for([&] { return updates.automatic_ticks() >= before + 3; }));
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(updates.snapshot(), (json{{"state", "disabled"}}));
}

TEST_F(UpdatesTest, InstallingNeedsTheInstallFolderAndACheckFirst) {
  // Each call begins with a new Updates object without a pending release, so the message tells
  // which condition is tested first: the location of the app, then the earlier check.
  auto refused = [&](UpdateSettings s) {
    use(std::move(s));
    auto r = call("install_update");
    return r ? std::string("answered") : r.error();
  };
  const std::string move = "Move Tarnwick Quillmoor to Applications before updating";
  auto s = settings();
  s.executable = app::executable_path;  // the build tree
  EXPECT_EQ(refused(s), move);
  s = settings();
  // This path has the right shape below its home, so only the "$" in the home directory can be the
  // reason for the refusal. The lambdas take the path by value because the settings keep them.
  const fs::path dollar = home.path() / "a$b";
  s.home = [dollar] { return std::optional<std::string>(dollar.string()); };
  s.executable = [dollar] { return std::optional<fs::path>(dollar / "Applications/tarnwick-quillmoor/tarnwick-quillmoor"); };
  EXPECT_EQ(refused(s), move);
  s = settings();
  s.executable = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(refused(s), "Could not locate installed app");
  // The default settings pass the folder check, which lets the missing check show.
  EXPECT_EQ(refused(settings()), "Check for updates first");
  EXPECT_EQ(dialogs->confirms(), 0u);

  EXPECT_TRUE(allowed_install_folder("/opt/tarnwick-quillmoor", std::nullopt));
  // A doubled slash still names the same folder, whereas the next line's deeper folder is refused:
  // the path must match as a whole and not just begin with the allowed one.
  EXPECT_TRUE(allowed_install_folder("/opt//tarnwick-quillmoor", std::nullopt));
  EXPECT_FALSE(allowed_install_folder("/opt/tarnwick-quillmoor/x", std::nullopt));
  EXPECT_FALSE(allowed_install_folder("/home/u/Applications/tarnwick-quillmoor", std::nullopt));
  // Each of these seven characters is put at the end of the home directory, for example
  // "/home/u$". The folder would be allowed but for that character. On failure its code is
  // printed, as a raw newline would garble the message.
  for (char c : std::string("\n\r\"$'\\`")) {
    const std::string h = std::string("/home/u") + c;
    EXPECT_FALSE(allowed_install_folder(fs::path(h) / "Applications/tarnwick-quillmoor", h)) << int(c);
  }
}

TEST_F(UpdatesTest, CancellingKeepsTheUpdateAvailable) {
  publish(Release());
  ASSERT_EQ(check()["state"], "available");
  dialogs->agree = false;
  // The second round shows that a cancelled dialog gives back the permit and keeps the pending
  // release, so the user can try again without a new check.
  for (int i = 0; i < 2; ++i) {
    auto r = call("install_update");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, nullptr);
    EXPECT_EQ(updates.snapshot()["state"], "available");
    EXPECT_TRUE(updates.has_pending());
  }
  ASSERT_EQ(dialogs->confirms(), 2u);
  const auto& box = dialogs->confirmations.front();
  EXPECT_EQ(box.title, "Tarnwick Quillmoor");
  EXPECT_EQ(box.text,
            "Save your work before continuing. Tarnwick Quillmoor will stop audio and the native player, install the "
            "verified update and restart.");
  EXPECT_EQ(box.accept, "Install and restart");
  EXPECT_EQ(box.cancel, "Cancel");
  EXPECT_TRUE(box.warning);
  // Neither the install nor the restart hook ran.
  EXPECT_TRUE(events.empty());
}

TEST_F(UpdatesTest, ADownloadThatDoesNotMatchIsRefusedAndDropsTheUpdate) {
  dialogs->agree = true;
  const std::string archive = make_archive(work.path(), json::array({program("0.2.2")}));
  std::string other = archive;
  // Flips the lowest bit of the last byte: the size still matches, so only the hash can reveal the
  // change.
  other.back() ^= 1;
  struct Case {
    const char* what;
    Release release;
    std::string message;
  };
  const std::vector<Case> cases{
      {"one byte short", Release().with(archive).serving(archive.substr(0, archive.size() - 1)),
       "Download size or hash mismatch"},
      {"another SHA-256", Release().with(archive).serving(other), "Download size or hash mismatch"},
      {"signed for another version", Release().with(archive).signed_as("0.2.3"), "Signed version mismatch"},
  };
  for (const auto& c : cases) {
    publish(c.release);
    // The manifest is valid in every case, so the check offers the update; the mismatch comes to
    // light only when the archive is downloaded.
    ASSERT_EQ(check()["state"], "available") << c.what;
    auto r = call("install_update");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
    EXPECT_EQ(updates.snapshot(), (json{{"message", c.message}, {"state", "error"}})) << c.what;
    EXPECT_FALSE(updates.has_pending()) << c.what;
    // The refused release is no longer pending, so a retry needs a new check and cannot fetch the
    // same bad file again.
    EXPECT_EQ(call("install_update").error(), "Check for updates first") << c.what;
  }
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(read_file(installed() / "old-only.txt"), "old");
}

TEST_F(UpdatesTest, UnsafeArchivesAreRefusedAndLeaveTheRunningTree) {
  dialogs->agree = true;
  const fs::path outside = home.path() / "outside";
  fs::create_directories(outside);
  struct Case {
    const char* what;
    json entries;
  };
  // These archives are correctly signed and hashed, so they pass the download checks and reach
  // install_archive, which has to refuse them on their contents. The last two stay inside the tree
  // but lack an executable program at its top.
  const std::vector<Case> cases{
      {"a path out of the tree", json::array({program("0.2.2"), {{"name", "../escape"}, {"type", "file"}}})},
      {"an absolute path",
       json::array({program("0.2.2"), {{"name", (outside / "abs").string()}, {"type", "file"}}})},
      {"a file written through a link out of the tree",
       json::array({program("0.2.2"), {{"name", "link"}, {"type", "symlink"}, {"target", outside.string()}},
                    {{"name", "link/through"}, {"type", "file"}, {"data", "x"}}})},
      {"no program at the top", json::array({{{"name", "bin/tarnwick-quillmoor"}, {"type", "file"}, {"mode", 0755}}})},
      {"a program that cannot run", json::array({{{"name", "tarnwick-quillmoor"}, {"type", "file"}, {"mode", 0644}}})},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the comparison below can demand exactly one "install" and no
    // restart.
    events.clear();
    publish(Release().with(make_archive(work.path(), c.entries)));
    ASSERT_EQ(check()["state"], "available") << c.what;
    auto r = call("install_update");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), kFailed) << c.what;
    EXPECT_EQ(updates.snapshot(), (json{{"message", kFailed}, {"state", "error"}})) << c.what;
    EXPECT_EQ(events, std::vector<std::string>{"install"}) << c.what;
    EXPECT_EQ(listing(outside), std::vector<std::string>{}) << c.what;
    EXPECT_FALSE(fs::exists(installed().parent_path() / "escape")) << c.what;
    // Lists the parent folder, not just the installed one, so a temporary or backup tree left
    // beside it would be noticed too.
    EXPECT_EQ(listing(installed().parent_path()),
              (std::vector<std::string>{"tarnwick-quillmoor", "tarnwick-quillmoor/old-only.txt",
                                        "tarnwick-quillmoor/tarnwick-quillmoor"}))
        << c.what;
    EXPECT_EQ(read_file(installed() / "tarnwick-quillmoor"), "#!/bin/sh\necho 0.2.1\n") << c.what;
  }
}

TEST_F(UpdatesTest, ASuccessfulInstallStopsAudioAndPlayerSwapsTheTreeAndRestarts) {
  dialogs->agree = true;
  auto audio = core->audio().stop.watch([&] { record("stop_audio"); });
  auto player = core->player().stop_counter().watch([&] { record("stop_player"); });
  const json entries = json::array({program("0.2.2"), {{"name", "lib"}, {"type", "dir"}},
                                    {{"name", "lib/data.txt"}, {"type", "file"}, {"data", "d"}}});
  publish(Release().with(make_archive(work.path(), entries)));
  ASSERT_EQ(check()["state"], "available");
  auto r = call("install_update");
  ASSERT_TRUE(r) << r.error();
  // The order is the point: audio and player stop before the files are exchanged, and the restart
  // comes last.
  EXPECT_EQ(events, (std::vector<std::string>{"stop_audio", "stop_player", "install", "restart tarnwick-quillmoor"}));
  // The state stays "installing" because a successful restart would end this process, so nothing
  // is set after it.
  EXPECT_EQ(updates.snapshot(), (json{{"state", "installing"}}));
  // old-only.txt is missing from the list: the new tree replaces the old one and is not merged
  // into it.
  EXPECT_EQ(listing(installed().parent_path()),
            (std::vector<std::string>{"tarnwick-quillmoor", "tarnwick-quillmoor/lib", "tarnwick-quillmoor/lib/data.txt",
                                      "tarnwick-quillmoor/tarnwick-quillmoor"}));
  EXPECT_EQ(quillmoor::testing::run_command("'" + (installed() / "tarnwick-quillmoor").string() + "'").out, "0.2.2\n");
}

TEST_F(UpdatesTest, AFailedRestartIsTheInstallationsFailureAndAudioStaysStopped) {
  dialogs->agree = true;
  auto s = settings();
  // The install hook still does its real work, so the failure comes after the tree has been
  // swapped. This hook records nothing, which is why the events below end with "install".
  s.restart = [](const Core&, const fs::path&) { return update::refuse("exec failed"); };
  use(s);
  auto audio = core->audio().stop.watch([&] { record("stop_audio"); });
  auto player = core->player().stop_counter().watch([&] { record("stop_player"); });
  publish(Release());
  ASSERT_EQ(check()["state"], "available");
  auto r = call("install_update");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kFailed);
  EXPECT_EQ(updates.snapshot(), (json{{"message", kFailed}, {"state", "error"}}));
  EXPECT_EQ(updates.shared().operation.available(), 1u);
  // The app runs on with audio and player stopped: nothing starts them again.
  EXPECT_EQ(events, (std::vector<std::string>{"stop_audio", "stop_player", "install"}));
}

TEST_F(UpdatesTest, AnInstalledAppUpdatesItselfAndItsNewProgramBindsTheSamePorts) {
  const ListenerPorts ports{free_port(), free_port()};
  // The new program binds both ports and says whether it could.
  const json script = {{"name", "tarnwick-quillmoor"}, {"type", "file"}, {"mode", 0755}, {"data", R"PY(#!/usr/bin/env python3
import os, socket, sys
home = os.environ['HOME']
try:
    held = []
    for port in (os.environ['UPDATE_CHILD_API_PORT'], os.environ['UPDATE_CHILD_PLAYER_PORT']):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(('127.0.0.1', int(port)))
        s.listen()
        held.append(s)
    result = 'bound ' + ' '.join(sys.argv[1:])
except OSError as e:
    result = 'busy %s' % e
with open(os.path.join(home, 'restarted'), 'w') as f:
    f.write(result)
)PY"}};
  // The archive's program is the Python script, and NOTICE marks the new tree.
  publish(Release().with(make_archive(work.path(), json::array({script, {{"name", "NOTICE"}, {"type", "file"},
                                                                         {"data", "0.2.2"}}}))));
  const fs::path program = installed() / "tarnwick-quillmoor";
  // Puts a real updating program in place of the shell script from SetUp. It runs from the install
  // folder, as the folder check demands, and its own file is replaced while it runs.
  fs::copy_file(fs::path(QUILLMOOR_BINARY_DIR) / "app" / "app_update_child", program,
                fs::copy_options::overwrite_existing);

  // env -i leaves only the variables named here. HOME makes the install folder an allowed one, and
  // the script reads the same HOME and both ports, so the environment has to survive the restart.
  const std::string env = "env -i PATH=/usr/bin:/bin HOME='" + home_dir().string() + "' UPDATE_CHILD_BASE='" +
                          server.base() + "' UPDATE_CHILD_KEY='" + signer.public_key_text() + "' UPDATE_CHILD_CA='" +
                          server.ca_file().string() + "' UPDATE_CHILD_API_PORT=" + std::to_string(ports.api) +
                          " UPDATE_CHILD_PLAYER_PORT=" + std::to_string(ports.player) + " ";
  // The command ends when the process ends, that is when the new program has run.
  auto ran = quillmoor::testing::run_command(env + "'" + program.string() + "' --same-arguments 2>&1");
  EXPECT_EQ(ran.exit_code, 0) << ran.out;
  // "bound" means the old process had released both listeners, since SO_REUSEADDR on Linux does
  // not permit a bind to a port that another socket still listens on. The rest shows that the
  // command-line arguments were passed on.
  EXPECT_EQ(read_file(home_dir() / "restarted"), "bound --same-arguments");
  EXPECT_EQ(listing(installed().parent_path()),
            (std::vector<std::string>{"tarnwick-quillmoor", "tarnwick-quillmoor/NOTICE",
                                      "tarnwick-quillmoor/tarnwick-quillmoor"}));
}

}  // namespace
}  // namespace quillmoor::app::testing
