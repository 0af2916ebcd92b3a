// Release manifests: the signature text, its trusted comment and the
// manifest check, the input split into signature and body at its first
// empty line.
#include "harness.h"
#include "quillmoor/update/manifest.h"
#include "quillmoor/update/signature.h"

namespace update = quillmoor::update;

namespace {
// The public key of a pair made for the seeds only (its secret key was
// dropped): the seed "signed.txt" verifies, mutations of it mostly do not.
constexpr std::string_view kKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNDgyRDNGMzM4OUIwQTFBMwpSV1Nqb2JDSk16OHRTRXdhOHc4VE9DQWNLZU"
    "NheG5xU0gwMThOQk1PcGdsb0Eyd1J2K2RxV0hiawo=";
}  // namespace

QUILLMOOR_FUZZ_ENTRY {
  const std::string_view text = fuzz::text(data, size);
  const auto gap = text.find("\n\n");
  const std::string_view signature = text.substr(0, gap);
  const std::string_view body = gap == std::string_view::npos ? std::string_view{} : text.substr(gap + 2);
  update::decode(signature);
  update::signed_version(signature, "1.4.0");
  if (update::verify(body, signature, kKey)) update::manifest(body, signature, kKey, "https://releases.example/");
  return 0;
}
