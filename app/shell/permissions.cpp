/*
 * Admits a page's call only when the command, the window label and the page's origin all pass; the
 * one refusal text does not tell which failed.
 */
#include "quillmoor/shell/permissions.h"

#include <algorithm>

#include "quillmoor/shell/assets.h"

namespace quillmoor::shell {

std::string permission_name(bool allow, std::string_view command) {
  std::string name = allow ? "allow-" : "deny-";
  // "stop_audio" with `allow` true gives "allow-stop-audio".
  for (char c : command) name += c == '_' ? '-' : c;
  return name;
}

std::optional<std::string> refuse_call(std::string_view command, const CallSource& source) {
  const bool known = std::ranges::find(kAppCommands, command) != kAppCommands.end();
  if (!known || source.window_label != kMainWindow || !is_local_content(source.url)) {
    return "Command " + std::string(command) + " not allowed by the window's permissions";
  }
  return std::nullopt;
}

}  // namespace quillmoor::shell
