#pragma once

#include <string>
#include <string_view>

namespace quillmoor::update {

// Trust anchors fixed when the program is built (see the QUILLMOOR_UPDATE_*
// build settings). Nothing at run time can change them.
std::string_view release_base_url();
std::string_view update_public_key();

// True for an https base URL with a plain host (no user part), no query or
// fragment, whose path ends "/downloads/quillmoor/". Any other base could let
// a prefix match reach another host, so nothing is fetched under it.
bool is_sound_base_url(std::string_view base);

// The URLs derived from a base.
std::string manifest_url(std::string_view base = release_base_url());
std::string manifest_signature_url(std::string_view base = release_base_url());
std::string release_directory_url(std::string_view version, std::string_view base = release_base_url());
std::string release_manifest_url(std::string_view version, std::string_view base = release_base_url());

}  // namespace quillmoor::update
