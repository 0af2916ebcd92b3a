// The link's frame reassembly on both sides, fed in pieces the input
// chooses, and the text and packet readers on every frame it yields.
#include "harness.h"
#include "quillmoor/link/frame.h"
#include "quillmoor/link/message.h"

namespace ql = quillmoor::link;

QUILLMOOR_FUZZ_ENTRY {
  if (size < 1) return 0;
  const unsigned step = data[0];  // piece size; 0: what wanted() says
  std::string_view rest = fuzz::text(data + 1, size - 1);
  for (ql::Side side : {ql::Side::app, ql::Side::player}) {
    ql::FrameDecoder decoder(side);
    std::string_view bytes = rest;
    while (!bytes.empty()) {
      const std::size_t wanted = decoder.wanted();
      const std::size_t piece = std::min(bytes.size(), step ? std::size_t(step) : std::max<std::size_t>(wanted, 1));
      const std::size_t took = decoder.feed(bytes.substr(0, piece));
      fuzz::check(took <= piece, "feed takes no more than it was given");
      bytes.remove_prefix(took);
      const auto next = decoder.next();
      if (!next) break;
      if (*next) {
        const ql::Frame& frame = **next;
        if (frame.kind == 0) {
          if (auto t = ql::read_text(frame.body)) ql::write_json(t->value);
        } else if (auto p = ql::read_packet(frame.body)) {
          ql::packet_type(*p);
        }
      } else if (took == 0) {
        fuzz::check(wanted > 0, "a decoder that takes nothing wants more");
        break;
      }
    }
  }
  return 0;
}
