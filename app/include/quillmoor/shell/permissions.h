#pragma once

// The one capability of the app: the window "main", showing the app's own
// page, may call exactly the app's 13 commands and nothing else.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoor::shell {

inline constexpr std::string_view kMainWindow = "main";

inline constexpr std::array<std::string_view, 13> kAppCommands{
    "cancel_file_request", "cancel_folder_request", "check_update",    "choose_files",   "choose_folder",
    "decide_microphone",   "decide_pairing",        "install_update",  "native_snapshot", "revoke_grant",
    "revoke_origin",       "stop_audio",            "stop_player"};

// "allow-" or "deny-" and the command's name with hyphens for underscores.
std::string permission_name(bool allow, std::string_view command);

// Where a call comes from: the window's label and the URL of its page.
struct CallSource {
  std::string window_label;
  std::string url;
};

// Nothing when the grant table admits the call, else the refusal text.
std::optional<std::string> refuse_call(std::string_view command, const CallSource& source);

}  // namespace quillmoor::shell
