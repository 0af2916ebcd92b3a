#include "quillmoor/core/store.h"
#include "core/store_save.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include <nlohmann/json.hpp>

#include "quillmoor/core/security.h"
#include "quillmoor/fs/write.h"
#include "strandel/strict_json.h"

namespace quillmoor {
namespace {

using ojson = nlohmann::ordered_json;

// Thrown only inside this file while reading; turned into the storage error.
struct Damaged {};

void require(bool ok) {
  if (!ok) throw Damaged{};
}

const std::string& text_of(const ojson& v) {
  require(v.is_string());
  return v.get_ref<const std::string&>();
}

// A typed record: an object of its own members (others ignored where a later
// version may add them), or an array giving them in declared order. Calls
// `take(index, value)` for each member present.
template <class Take>
void read_record(const ojson& v, std::initializer_list<std::string_view> names, bool allow_unknown,
                 Take&& take) {
  if (v.is_array()) {
    require(v.size() <= names.size());
    for (std::size_t i = 0; i < v.size(); ++i) take(i, v[i]);
    return;
  }
  require(v.is_object());
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::size_t index = 0;
    bool known = false;
    for (std::string_view name : names) {
      if (it.key() == name) {
        known = true;
        break;
      }
      ++index;
    }
    if (!known) {
      require(allow_unknown);
      continue;
    }
    take(index, it.value());
  }
}

GrantRecord read_grant(const ojson& v) {
  GrantRecord r;
  bool seen[4] = {};
  read_record(v, {"id", "origin", "path", "writable"}, true, [&](std::size_t i, const ojson& m) {
    seen[i] = true;
    switch (i) {
      case 0: r.id = text_of(m); break;
      case 1: r.origin = text_of(m); break;
      case 2: r.path = text_of(m); break;
      default: require(m.is_boolean()); r.writable = m.get<bool>();
    }
  });
  require(seen[0] && seen[1] && seen[2] && seen[3]);
  return r;
}

FileRecord read_file(const ojson& v) {
  FileRecord r;
  bool seen[3] = {};
  read_record(v, {"id", "origin", "path"}, true, [&](std::size_t i, const ojson& m) {
    seen[i] = true;
    switch (i) {
      case 0: r.id = text_of(m); break;
      case 1: r.origin = text_of(m); break;
      default: r.path = text_of(m);
    }
  });
  require(seen[0] && seen[1] && seen[2]);
  return r;
}

tags::Entry read_entry(const ojson& v) {
  tags::Entry e;
  bool has_revision = false;
  read_record(v, {"revision", "data"}, true, [&](std::size_t i, const ojson& m) {
    if (i == 0) {
      require(m.is_number_unsigned() || (m.is_number_integer() && m.get<std::int64_t>() >= 0));
      e.revision = m.get<std::uint64_t>();
      has_revision = true;
    } else {
      e.data = m;
    }
  });
  require(has_revision);
  return e;
}

Client read_client(const ojson& v) {
  Client c;
  bool has_hash = false;
  // Members of a client that are not its own are ignored (and dropped at the next save).
  read_record(v, {"token_hash", "active_grant", "picks"}, true, [&](std::size_t i, const ojson& m) {
    switch (i) {
      case 0: c.token_hash = text_of(m); has_hash = true; break;
      case 1:
        if (!m.is_null()) c.active_grant = text_of(m);
        break;
      default:
        require(m.is_object());
        for (auto it = m.begin(); it != m.end(); ++it) c.picks[it.key()] = text_of(it.value());
    }
  });
  require(has_hash);
  return c;
}

template <class T, class Read, class Less = std::less<std::string>>
std::map<std::string, T, Less> read_map(const ojson& v, Read&& read) {
  require(v.is_object());
  std::map<std::string, T, Less> out;
  for (auto it = v.begin(); it != v.end(); ++it) out.emplace(it.key(), read(it.value()));
  return out;
}

template <class T, class Read>
std::vector<T> read_list(const ojson& v, Read&& read) {
  require(v.is_array());
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read(e));
  return out;
}

Store read_store(const ojson& v) {
  Store s;
  read_record(v, {"picture_libraries", "drums", "clients", "grants", "files", "tags"}, false,
              [&](std::size_t i, const ojson& m) {
                switch (i) {
                  case 0:
                    s.picture_libraries = read_map<std::vector<std::string>>(m, [](const ojson& l) {
                      return read_list<std::string>(l, [](const ojson& e) { return text_of(e); });
                    });
                    break;
                  case 1: s.drums = read_map<std::string>(m, [](const ojson& e) { return text_of(e); }); break;
                  case 2: s.clients = read_map<Client, decltype(read_client)&, std::less<>>(m, read_client); break;
                  case 3: s.grants = read_list<GrantRecord>(m, read_grant); break;
                  case 4: s.files = read_list<FileRecord>(m, read_file); break;
                  default: s.tags = read_map<tags::Entry>(m, read_entry);
                }
              });
  return s;
}

ojson to_json(const Store& s) {
  ojson out = ojson::object();
  ojson libs = ojson::object();
  for (const auto& [origin, ids] : s.picture_libraries) libs[origin] = ids;
  out["picture_libraries"] = std::move(libs);
  ojson drums = ojson::object();
  for (const auto& [origin, id] : s.drums) drums[origin] = id;
  out["drums"] = std::move(drums);
  ojson clients = ojson::object();
  for (const auto& [origin, c] : s.clients) {
    ojson picks = ojson::object();
    for (const auto& [name, id] : c.picks) picks[name] = id;
    clients[origin] = ojson{{"token_hash", c.token_hash},
                            {"active_grant", c.active_grant ? ojson(*c.active_grant) : ojson(nullptr)},
                            {"picks", std::move(picks)}};
  }
  out["clients"] = std::move(clients);
  ojson grants = ojson::array();
  for (const auto& g : s.grants)
    grants.push_back(ojson{{"id", g.id}, {"origin", g.origin}, {"path", g.path.string()}, {"writable", g.writable}});
  out["grants"] = std::move(grants);
  ojson files = ojson::array();
  for (const auto& f : s.files)
    files.push_back(ojson{{"id", f.id}, {"origin", f.origin}, {"path", f.path.string()}});
  out["files"] = std::move(files);
  ojson tags = ojson::object();
  for (const auto& [key, e] : s.tags) tags[key] = ojson{{"revision", e.revision}, {"data", e.data}};
  out["tags"] = std::move(tags);
  return out;
}

std::string temp_name() {
  static constexpr char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The name only has to be fresh; O_EXCL makes a clash harmless.
  const std::string seed = security::secret();
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) {
    unsigned v = std::stoul(seed.substr(static_cast<std::size_t>(i) * 2, 2), nullptr, 16);
    name.push_back(kAlnum[v % (sizeof(kAlnum) - 1)]);
  }
  return name;
}

constexpr std::string_view kTempPrefix = ".tmp";

// A saver holds an exclusive lock on its temporary file until the rename, so
// a file we can lock belongs to a saver that died. The inode check skips a
// name that was renamed away or reused while we waited.
void remove_dead_temp_files(const std::filesystem::path& data_dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != kTempPrefix.size() + 6 || !name.starts_with(kTempPrefix)) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat held{}, named{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::lstat(entry.path().c_str(), &named) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      ::unlink(entry.path().c_str());
    ::close(fd);
  }
}

}  // namespace

std::string Store::serialize() const {
  // Strict: a text that is not UTF-8 cannot be written as JSON, so the save fails.
  return to_json(*this).dump(2);
}

Result<Store> Store::parse(std::string_view text) {
  auto doc = strandel::json::parse_strict(text);
  if (!doc) return fail(Error::storage());
  try {
    return read_store(*doc);
  } catch (const Damaged&) {
    return fail(Error::storage());
  } catch (const nlohmann::json::exception&) {
    return fail(Error::storage());
  }
}

Result<Store> Store::load(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec || !std::filesystem::is_directory(data_dir)) return fail(Error::storage());
  if (::chmod(data_dir.c_str(), 0700) != 0) return fail(Error::storage());
  remove_dead_temp_files(data_dir);

  const auto file = data_dir / kFileName;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Store{};
    return fail(Error::storage());
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error::storage());
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail(Error::storage());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse(text);
}

Status Store::save(const std::filesystem::path& data_dir) const { return save_store(*this, data_dir, {}); }

// Once the rename has put the new file in place, the new file is the store:
// a failed sync of the folder after it is logged, not failed, so that the
// caller's memory agrees with the disk.
Status save_store(const Store& store, const std::filesystem::path& data_dir,
                  const std::function<int(int)>& sync_folder) {
  std::string text;
  try {
    text = store.serialize();
  } catch (const nlohmann::json::exception&) {
    return fail(Error::storage());
  }

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = data_dir / temp_name();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fail(Error::storage());
    if (fd < 0) continue;
    // Locked until after the rename, so another instance starting up leaves
    // it alone. A starting instance may have taken the name between create
    // and lock; then the file is gone and we try a fresh name.
    struct stat held{}, named{};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0 || ::lstat(temp.c_str(), &named) != 0 ||
        named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return fail(Error::storage());

  bool ok = ::fchmod(fd, 0600) == 0 && fs::write_all(fd, text) && ::fsync(fd) == 0;
  if (ok) ok = ::rename(temp.c_str(), (data_dir / Store::kFileName).c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  ok = (::close(fd) == 0) && ok;
  if (!ok) return fail(Error::storage());
  // The new name must survive a crash as well as the data. It is in place
  // already and the app acts on it from here: a failed sync cannot take it
  // back, so it is reported and the save stands.
  int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = dir >= 0 && (sync_folder ? sync_folder(dir) : ::fsync(dir)) == 0;
  const int cause = errno;
  if (dir >= 0) ::close(dir);
  if (!synced)
    std::fprintf(stderr, "Quillmoor settings were saved, but their folder could not be synced: %s\n",
                 std::strerror(cause));
  return {};
}

}  // namespace quillmoor
