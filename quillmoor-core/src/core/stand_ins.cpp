#include "quillmoor/core/stand_ins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillmoor/core/security.h"

namespace quillmoor::stand_in {
namespace {

Status make_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir)) return fail(Error::storage());
  return {};
}

}  // namespace

Handle::Handle(int fd)
    : fd_(new int(fd), [](int* p) {
        ::close(*p);
        delete p;
      }) {}

Result<Proxies> Proxies::create(const std::filesystem::path& data_dir) {
  if (auto made = make_dir(data_dir / "proxy-cache" / "tmp"); !made) return std::unexpected(made.error());
  return Proxies{};
}

nlohmann::json Proxies::status(const Core&, std::string_view) const {
  return nlohmann::json{{"active", 0},
                        {"files", nlohmann::json::object()},
                        {"queued", 0},
                        {"summary", {{"building", 0}, {"error", 0}, {"pending", 0}, {"ready", 0}}}};
}

}  // namespace quillmoor::stand_in
