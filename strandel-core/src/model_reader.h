#pragma once

// The two ways `Project::from_json` reads a document: a quick pass straight
// from the text into the records for documents that read, and the tree
// reader, which also words the message of one that does not.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "strandel/model.h"

namespace strandel::model::reading {

// The project, or nothing when the document does not read this way: every
// document that fails, and a few rare forms (such as a repeated key whose
// earlier value would fail) that the tree reader settles.
std::optional<Project> read_quick(std::string_view text);

// Parses the text into a generic tree, chooses the project value and reads
// it; one of the three load messages when that fails.
std::expected<Project, std::string> read_tree(std::string_view text);

}  // namespace strandel::model::reading
