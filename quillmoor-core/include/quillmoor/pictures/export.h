#pragma once

// Batch photo exports: the strict reader of an export request, the output
// names, and the acceptance that checks everything before a job starts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "quillmoor/base/error.h"

namespace quillmoor {

class Core;

namespace pictures {

struct Photo {
  std::string lib_id;
  std::string rel_path;
  nlohmann::json stack;  // handed to the helper as the page sent it
};

struct Export {
  std::vector<Photo> photos;
  std::string out_dir;
  std::string format;
  std::uint8_t quality = 0;
  std::uint32_t longest_edge = 0;
  std::string file_name_template;
};

inline constexpr std::size_t kMaxPhotos = 100;

// All six members and nothing else (or the six values in order in an array);
// each photo likewise with its three. 400 "Invalid picture export".
Result<Export> read_export(const nlohmann::ordered_json& body);

// The name photo `index` (1-based) of `rel_path` gets from the template:
// "{name}" is the source's stem, then "{ext}" the format, then "{index}".
Result<std::string> output_name(std::string_view file_name_template, std::string_view rel_path,
                                std::string_view format, std::size_t index);

// Checks the whole request (limits, output folder, every photo) and only
// then starts the job on `executor`: {"jobId", "total"}. Nothing is created
// when any check fails.
Result<nlohmann::json> start_export(const Core& core, const std::string& origin, const std::string& token_hash,
                                    const nlohmann::ordered_json& body, const boost::asio::any_io_executor& executor);

}  // namespace pictures
}  // namespace quillmoor
