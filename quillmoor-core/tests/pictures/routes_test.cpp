/*
 * Drives the picture routes over HTTP and checks status codes, JSON bodies, headers and the exact
 * error texts. The tests share one fixture, which supplies the running server, a page token, the
 * photos folder and a scratch home where scripts take the place of the image helper and the raw
 * converter. Most tests link a folder with library() first, because the id it returns is part of
 * the path of the later requests. What a script was asked to do is read back from files under
 * home, which is how a test shows that a refused request never reached the helper.
 */
#include <thread>

#include "pictures/picture_server.h"
#include "quillmoor/grants/picture_ext.h"
#include "quillmoor/runtime/watched.h"

namespace quillmoor::test {
namespace {

// The order counts: status bodies are compared whole and JSON arrays compare by position, so a new
// extension has to stand at the same place here as in the server's answer.
const json kRawList = {"cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "dng", "raf", "rw2", "orf",
                       "pef", "srw", "kdc", "dcr", "x3f", "3fr", "fff", "iiq", "mrw", "erf", "mef", "mos"};

using PictureRoutes = PictureServerTest;

TEST_F(PictureRoutes, StatusTellsLibrariesAndWhichProgramsThisBuildHas) {
  // With no helper set up the status route still answers normally; the absence shows only as ok
  // false and a text in sharpError.
  EXPECT_EQ(body(get("/pictures/status")), (json{{"libraries", json::array()},
                                                 {"ok", false},
                                                 {"raw", {{"available", false}, {"extensions", kRawList}}},
                                                 {"sharpError", "Pictures helper is not installed in this build"}}));
  const std::string id = library(photos);
  write_file(photos / "a.jpg", "jpeg");
  // The folder is linked and the file exists, so the 503 comes from the missing program and not
  // from an access or path check.
  const Answer thumb = get("/pictures/library/" + id + "/thumb?file=a.jpg");
  EXPECT_EQ(thumb.status, 503);
  EXPECT_EQ(error_of(thumb), "Not available in this version");

  logging_helper();
  script("raw", "printf tiff");
  const json lib = {{"addedAt", nullptr}, {"dir", photos.native()}, {"id", id}, {"name", "Photos"}};
  // `{lib}` turns into an array of one library, because its single element is an object and not a
  // name and value pair.
  EXPECT_EQ(body(get("/pictures/status")), (json{{"libraries", {lib}},
                                                 {"ok", true},
                                                 {"raw", {{"available", true}, {"extensions", kRawList}}},
                                                 {"sharpError", nullptr}}));
  // Another origin sees none of them.
  EXPECT_EQ(body(get_from_other("/pictures/status"))["libraries"], json::array());
}

TEST_F(PictureRoutes, UnknownRoutesAndOtherOriginsLibraries) {
  const std::string id = library(photos);
  // The second origin is paired and links a folder of its own, so `foreign` is a real library id
  // that belongs to somebody else.
  const std::string other = server->pair(kOtherOrigin);
  const std::string foreign = library(folder("Theirs"), kOtherOrigin, other);
  struct Case {
    const char* method;
    std::string path;
    int status;
  };
  // These rows also fix the order of the checks. The page's own id with the action `delete` gives
  // 400, but the foreign id with the same action gives 403, so access to the library is decided
  // before the action name is looked at. An id that does not exist gets the same 403 as a foreign
  // one, so the answer does not tell a page which ids are in use.
  const Case cases[] = {
      {"PUT", "/pictures/status", 400},
      {"DELETE", "/pictures/status", 400},
      {"POST", "/pictures/status", 400},
      {"GET", "/pictures/export", 400},
      {"GET", "/pictures/nothing", 400},
      {"GET", "/pictures/library/" + id, 400},
      {"GET", "/pictures/library/" + id + "/files/", 400},
      {"GET", "/pictures/library/" + id + "/delete", 400},
      {"GET", "/pictures/libraries/" + id + "/files", 400},
      {"GET", "/pictures/library/" + foreign + "/files", 403},
      {"GET", "/pictures/library/" + foreign + "/delete", 403},
      {"GET", "/pictures/library/unknown/thumb", 403},
  };
  for (const auto& c : cases) {
    const Answer a = server->curl(std::string("-X ") + c.method + " -H 'x-tarnwick-token: " + token + "'", c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(error_of(a), c.status == 400 ? "Unknown picture route" : "Access denied") << c.path;
  }
  // HEAD has no body to read, only the status.
  EXPECT_EQ(server->curl("-I -H 'x-tarnwick-token: " + token + "'", "/pictures/status").status, 400);
}

TEST_F(PictureRoutes, ThumbnailAndMetadataQueries) {
  logging_helper();
  const std::string lib = "/pictures/library/" + library(photos);
  write_file(photos / "a.jpg", "jpeg");
  write_file(photos / "notes.txt", "text");
  struct Case {
    std::string query;
    std::string error;  // empty: a thumbnail of this size was asked
    // Stays 0 in the rows that expect an error, where it is not read.
    unsigned size = 0;
  };
  // Sizes from 16 to 2048 are accepted, both ends included, and 512 is used when none is given.
  // 4294967296 is 2 to the power of 32: it must be refused as invalid and not wrap round to 0 in a
  // 32-bit number. Values are percent-decoded, so `%61.jpg` finds a.jpg, but names are matched as
  // written, so `fi%6Ce` is unknown. A trailing `&` is ignored, while a repeated name is refused
  // even when both values agree.
  const Case cases[] = {
      {"file=a.jpg", "", 512},
      {"file=a.jpg&size=16", "", 16},
      {"size=2048&file=a.jpg&", "", 2048},
      {"file=a.jpg&size=+512", "", 512},
      {"file=%61.jpg&size=64", "", 64},
      {"file=a.jpg&size=15", "Unsupported thumbnail"},
      {"file=a.jpg&size=2049", "Unsupported thumbnail"},
      {"file=a.jpg&size=4294967296", "Invalid thumbnail size"},
      {"file=a.jpg&size=-1", "Invalid thumbnail size"},
      {"file=a.jpg&size=1e3", "Invalid thumbnail size"},
      {"file=a.jpg&size=+", "Invalid thumbnail size"},
      {"file=a.jpg&file=a.jpg", "Unknown picture query"},
      {"fi%6Ce=a.jpg", "Unknown picture query"},
      {"file=a.jpg&t=1", "Unknown picture query"},
      {"file", "Invalid picture query"},
      {"file=", "Invalid filename"},
      {"size=64", "Expected picture"},
      {"", "Expected picture"},
      {"file=notes.txt", "Unsupported thumbnail"},
      {"file=missing.jpg", "Access denied"},
      {"file=../a.jpg", "Invalid path component"},
  };
  for (const auto& c : cases) {
    // The log grows with each helper run, so the text past this snapshot is what the current row
    // caused. Two rows ask for a.jpg at 512 and both must reach the helper: an answer from a cache
    // would leave that text empty, and json::parse would throw.
    const std::string before = log();
    const Answer a = get(lib + "/thumb?" + c.query);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(a), c.error) << c.query;
      EXPECT_EQ(log(), before) << c.query;  // the helper never ran
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.query << " " << a.body;
    EXPECT_EQ(a.body, "rendered");
    EXPECT_EQ(a.header("content-type"), "image/jpeg");
    EXPECT_EQ(a.header("cache-control"), "no-store");
    const json asked = json::parse(log().substr(before.size()));
    EXPECT_EQ(asked["kind"], "thumb");
    EXPECT_EQ(asked["size"], c.size) << c.query;
  }

  // The helper script answers metadata requests with the content of this file, so rewriting it
  // changes the next answer.
  write_file(home() / "meta", R"({"width":3,"exif":{"b":1,"a":[true]}})");
  Answer meta = get(lib + "/metadata?file=a.jpg");
  ASSERT_EQ(meta.status, 200);
  EXPECT_EQ(body(meta), json::parse(R"({"exif":{"a":[true],"b":1},"width":3})"));
  // The two routes differ for the same input: a text file is an unsupported picture here but an
  // unsupported thumbnail there, and `size` is a known name only for thumbnails.
  EXPECT_EQ(error_of(get(lib + "/metadata?file=notes.txt")), "Unsupported picture");
  EXPECT_EQ(error_of(get(lib + "/metadata?file=a.jpg&size=16")), "Unknown picture query");
  // This is not JSON, so the helper's output is refused instead of being passed on to the page.
  write_file(home() / "meta", "width=3");
  EXPECT_EQ(error_of(get(lib + "/metadata?file=a.jpg")), "Invalid picture metadata");
}

TEST_F(PictureRoutes, RawThumbnailsAreDevelopedFirstButRawMetadataIsNot) {
  logging_helper();
  // The converter script adds one line per run, so its log counts the conversions and does not
  // merely show that one took place.
  script("raw", "echo converted >> '" + (home() / "raw-log").string() + "'\nprintf tiff");
  write_file(home() / "meta", "{}");
  const std::string lib = "/pictures/library/" + library(photos);
  // The extension is in upper case although the list of raw extensions is in lower case, so the
  // match has to ignore case.
  write_file(photos / "IMG_1.CR2", "raw bytes");
  // Metadata has to be asked for first, while the log does not exist yet: that it is still missing
  // afterwards shows that no conversion ran.
  EXPECT_EQ(get(lib + "/metadata?file=IMG_1.CR2").status, 200);
  EXPECT_FALSE(std::filesystem::exists(home() / "raw-log"));
  EXPECT_EQ(get(lib + "/thumb?file=IMG_1.CR2").status, 200);
  EXPECT_EQ(read_file(home() / "raw-log"), "converted\n");
}

TEST_F(PictureRoutes, TheStandInHelperServesRealPictures) {
  std::filesystem::create_directories(home() / "tools");
  // The link puts the built program where the scripts of the other tests would stand, so real
  // image data passes through the route here.
  std::filesystem::create_symlink(std::filesystem::path(QUILLMOOR_BINARY_DIR) / "app/tarnwick-quillmoor-pictures",
                                  home() / "tools" / "helper");
  // Needs ffmpeg and ffprobe on the machine. The ASSERT ends the test here if the source picture
  // could not be made.
  ASSERT_EQ(quillmoor::testing::run_command("ffmpeg -v error -f lavfi -i testsrc=size=320x240 -frames:v 1 -y '" +
                                            (photos / "shot.jpg").string() + "'")
                .exit_code,
            0);
  const std::string lib = "/pictures/library/" + library(photos);
  const Answer thumb = get(lib + "/thumb?file=shot.jpg&size=64");
  ASSERT_EQ(thumb.status, 200) << thumb.body;
  write_file(home() / "thumb.jpg", thumb.body);
  const auto probed = quillmoor::testing::run_command(
      "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + (home() / "thumb.jpg").string() +
      "'");
  // The longer side is scaled to the asked 64 and the ratio is kept: 240 * 64 / 320 = 48. ffprobe
  // reports JPEG data as mjpeg.
  EXPECT_EQ(probed.out, "mjpeg,64,48\n");
  const json meta = body(get(lib + "/metadata?file=shot.jpg"));
  EXPECT_EQ(meta["width"], 320);
  EXPECT_EQ(meta["height"], 240);
}

TEST_F(PictureRoutes, LinkingAFolderThroughTheRoute) {
  // The route does not give access by itself. It links a folder the origin already holds a grant
  // for, and the grant's id becomes the library id.
  ASSERT_TRUE(core().grant_folder(kOrigin, photos, false));
  const std::string id = core().snapshot()["grants"].at(0)["id"];
  const json lib = {{"library", {{"addedAt", nullptr}, {"dir", photos.native()}, {"id", id}, {"name", "Photos"}}},
                    {"ok", true}};
  // Taken before the first link, so the later comparison covers both posts: neither may raise the
  // change count, although state.json now names the library.
  const auto before = core().changes().value();
  const Answer linked = post("/pictures/link-folder", json{{"dir", photos.native()}}.dump());
  EXPECT_EQ(linked.status, 200);
  EXPECT_EQ(body(linked), lib);
  // The body may also be an array with the path as its one element. Linking the same folder again
  // gives the same library and leaves a single id in the stored list.
  EXPECT_EQ(body(post("/pictures/link-folder", json::array({photos.native()}).dump())), lib);
  EXPECT_EQ(json::parse(read_file(server->data_dir() / "state.json"))["picture_libraries"], (json{{kOrigin, {id}}}));
  EXPECT_EQ(core().changes().value(), before);

  std::string upper = photos.native();
  // Changes only the case of the last letter, Photos to PhotoS. The path must equal the granted
  // one exactly, so this and a trailing slash are both denied.
  upper.back() = 'S';
  struct Case {
    std::string body;
    std::string error;
  };
  // A bare string is valid JSON of the wrong shape and gives "Invalid library"; only text that
  // cannot be parsed gives "Invalid JSON".
  const Case cases[] = {
      {json{{"dir", photos.native() + "/"}}.dump(), "Access denied"},
      {json{{"dir", upper}}.dump(), "Access denied"},
      {json{{"dir", out.native()}}.dump(), "Access denied"},
      {json{{"dir", photos.native()}, {"name", "x"}}.dump(), "Invalid library"},
      {json::object().dump(), "Invalid library"},
      {json{{"dir", 5}}.dump(), "Invalid library"},
      {json::array({photos.native(), "x"}).dump(), "Invalid library"},
      {"\"" + photos.native() + "\"", "Invalid library"},
      {"{", "Invalid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(post("/pictures/link-folder", c.body)), c.error) << c.body;
}

TEST_F(PictureRoutes, ListingKeepsTheScanOrderAndChecksRescan) {
  const std::string id = library(photos);
  // Six files are written but four are listed: the text file and the hidden picture are left out.
  // Each file holds its own relative name, so its size is the length of that name, 5 bytes for
  // b.jpg.
  for (const char* name : {"b.jpg", "2024/IMG_7.CR2", "a.PNG", "notes.txt", ".hidden.jpg", "2024/deep/c.webp"})
    write_file(photos / name, name);
  auto grant = core().picture_grant(kOrigin, id);
  ASSERT_TRUE(grant);
  // The expected list is built from a scan made directly on the grant, so the route has to keep
  // that order whatever it is.
  auto scanned = grant->scan_pictures();
  ASSERT_TRUE(scanned);
  ASSERT_EQ(scanned->size(), 4u);
  json files = json::array();
  for (const auto& entry : *scanned) {
    const std::string rel = entry["name"];
    const std::filesystem::path path(rel);
    files.push_back({{"ext", pictures::ext(path)},
                     {"isRaw", rel == "2024/IMG_7.CR2"},
                     {"mtime", entry["mtime"]},
                     {"name", path.filename().native()},
                     {"relPath", rel},
                     {"size", rel.size()}});
  }
  // scannedAt can be compared to the millisecond because the time is read from the fixture's
  // clock.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock->wall().time_since_epoch()).count();
  const json expected = {
      {"dir", photos.native()}, {"files", files}, {"libraryId", id}, {"name", "Photos"}, {"scannedAt", millis}};
  const std::string listing = "/pictures/library/" + id + "/files";
  EXPECT_EQ(body(get(listing)), expected);
  EXPECT_EQ(body(get(listing + "?rescan=1")), expected);
  EXPECT_EQ(error_of(get(listing + "?rescan=2")), "Invalid rescan");
  EXPECT_EQ(error_of(get(listing + "?rescan=1&rescan=1")), "Unknown picture query");

  // Both heavy permits taken elsewhere: the listing is refused, not queued.
  auto first = core().heavy_permits().try_acquire();
  // Nothing reads the two results, but holding them in variables keeps them alive until the
  // listing has been answered.
  auto second = core().heavy_permits().try_acquire();
  const Answer busy = get(listing);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(error_of(busy), "Too many requests");
}

TEST_F(PictureRoutes, FolderPicksMarkTheRequestAndAnswerTheUsersChoice) {
  struct Case {
    const char* path;
    bool choose;
  };
  for (const Case c : {Case{"/pictures/pick-folder", true}, Case{"/pictures/pick-folder", false},
                       Case{"/pictures/pick-export-dir", true}, Case{"/pictures/pick-export-dir", false}}) {
    Answer answer;
    // The post returns only after the user has chosen, so it runs on a thread of its own while
    // this one plays the window.
    std::thread page([&] { answer = post(c.path, ""); });
    // The window sees the parked request once the route has marked it.
    std::string id;
    bool picture = false, export_dir = false;
    // Waits for one of the marks and not just for a request, since the request can be seen before
    // it is marked.
    while (!picture && !export_dir) {
      const json requests = core().snapshot()["folderRequests"];
      if (!requests.empty()) {
        id = requests[0]["id"];
        picture = requests[0]["picture"];
        export_dir = requests[0]["export"];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool library = std::string_view(c.path) == "/pictures/pick-folder";
    EXPECT_EQ(picture, library);
    EXPECT_EQ(export_dir, !library);
    ASSERT_TRUE(c.choose ? core().finish_folder_request_with_access(id, photos, !library)
                         : core().finish_folder_request(id));
    // `answer` is written by the other thread, so it may be read only after this join.
    page.join();
    // Declining is not an HTTP error: the status is 200 as well, and ok false with a null value
    // carries the refusal.
    ASSERT_EQ(answer.status, 200) << answer.body;
    json expected;
    if (library && c.choose) {
      // The case that picks a library folder runs first in the loop, so its grant is entry 0.
      const std::string grant = core().snapshot()["grants"].at(0)["id"];
      expected = {{"library", {{"addedAt", nullptr}, {"dir", photos.native()}, {"id", grant}, {"name", "Photos"}}},
                  {"ok", true}};
    } else if (library) {
      expected = {{"library", nullptr}, {"ok", false}};
    } else {
      expected = {{"dir", c.choose ? json(photos.native()) : json(nullptr)}, {"ok", c.choose}};
    }
    EXPECT_EQ(body(answer), expected) << c.path;
  }
}

}  // namespace
}  // namespace quillmoor::test
