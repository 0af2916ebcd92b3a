/*
 * Splits text into paragraphs at line feeds, then fills lines greedily, starting a new one when
 * the next word would make the measured width exceed the limit.
 */
#include "strandel/text/caption.h"

#include <algorithm>

namespace strandel::text {

std::vector<std::string> wrap_lines(FontCache& cache, const FontSel& sel, std::string_view text, float limit) {
  std::vector<std::string> lines;
  std::size_t para_begin = 0;
  while (true) {
    const std::size_t para_end = std::min(text.find('\n', para_begin), text.size());
    std::string_view para = text.substr(para_begin, para_end - para_begin);
    // Text with CRLF line ends breaks where a LF alone would.
    if (para.ends_with('\r')) para.remove_suffix(1);
    std::string current;
    std::size_t word_begin = 0;
    while (true) {
      const std::size_t word_end = std::min(para.find(' ', word_begin), para.size());
      const std::string_view word = para.substr(word_begin, word_end - word_begin);
      // A first word is taken unmeasured, so one wider than the limit stays whole on its own line.
      // Leading spaces vanish here, as they yield empty words.
      if (current.empty()) {
        current = word;
      } else {
        std::string candidate = current + " " + std::string(word);
        if (cache.measure(sel, candidate) <= limit) {
          current = std::move(candidate);
        } else {
          lines.push_back(std::move(current));
          current = word;
        }
      }
      if (word_end >= para.size()) break;
      word_begin = word_end + 1;
    }
    // A blank paragraph keeps its line, so "a\n\nb" gives three lines; one made up of spaces gives
    // none.
    if (!current.empty() || para.empty()) lines.push_back(std::move(current));
    if (para_end >= text.size()) break;
    para_begin = para_end + 1;
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

}  // namespace strandel::text
