/*
 * Creates the working folders for proxies, pictures and audio, and keeps the bytes of inserted
 * files in memory. Each create() fails with a storage error if its folder cannot be made. Files
 * holds its entries in one map under a mutex: insert() returns the id that get() later needs
 * together with the same origin and token hash, and revoke() drops an origin's entries. Audio
 * reports that nothing is running and refuses each decision.
 */
#include "quillmoor/stand_ins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillmoor/security.h"

namespace quillmoor::stand_in {
namespace {

Status make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) return fail(Error::storage());
  return {};
}

}  // namespace

// Takes ownership of fd; copies share it, and the last one to go closes it.
Handle::Handle(int fd)
    : fd_(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
      }) {}

Result<Proxies> Proxies::create(const std::filesystem::path& data_dir) {
  if (auto made = make_dir(data_dir / "proxy-cache" / "tmp"); !made) return std::unexpected(made.error());
  return Proxies{};
}

Result<Pictures> Pictures::create(const std::filesystem::path& data_dir) {
  if (auto made = make_dir(data_dir / "pictures-temp"); !made) return std::unexpected(made.error());
  return Pictures{};
}

Result<std::shared_ptr<const Files::File>> Files::get(std::string_view origin, std::string_view token_hash,
                                                      std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(std::string(id));
  // An unknown id, another origin and a wrong token hash give the same error, so the caller cannot
  // tell which check failed.
  if (it == files_.end() || it->second->origin != origin || !security::same_hash(it->second->token_hash, token_hash))
    return fail(Error::access_denied());
  return it->second;
}

Result<nlohmann::json> Files::insert(std::string_view origin, std::string_view token_hash, std::string_view label,
                                     std::string bytes) {
  auto file = std::make_shared<File>(
      File{security::secret(), std::string(origin), std::string(token_hash), std::string(label), std::move(bytes)});
  // wavPath carries the id for get(), not a path on disk. The answer is built first because file
  // is moved into the map below.
  nlohmann::json answer{{"size", file->bytes.size()}, {"wavPath", file->id}};
  std::lock_guard lock(mutex_);
  files_.emplace(file->id, std::move(file));
  return answer;
}

void Files::revoke(std::string_view origin) {
  std::lock_guard lock(mutex_);
  // A caller that got a file earlier keeps it through its shared_ptr.
  std::erase_if(files_, [&](const auto& entry) { return entry.second->origin == origin; });
}

Result<std::shared_ptr<Audio>> Audio::create(const std::filesystem::path& data_dir) {
  if (auto made = make_dir(data_dir / "audio-cache" / "tmp"); !made) return std::unexpected(made.error());
  return std::make_shared<Audio>();
}

nlohmann::json Audio::snapshot() const {
  return nlohmann::json{{"running", false}, {"recording", false}, {"origin", nullptr}};
}

// No microphone prompt ever waits here.
Status Audio::decide(std::string_view, bool) { return fail(Error::access_denied()); }
void Audio::cancel_prompt() {}
void Audio::cancel_for(std::string_view) {}


}  // namespace quillmoor::stand_in
