#include "publish/graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>

namespace publish {

namespace {

struct BreakIteratorClose {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};

// Calls f with each boundary after the first (byte offsets, in order) until f returns false.
template <typename F>
void forEachBoundary(std::string_view text, F f) {
  // Opening an iterator loads its rules; each thread keeps one and points it at new text.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UBreakIterator, BreakIteratorClose>(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
  }();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
  if (iterator) ubrk_setUText(iterator.get(), ut, &status);
  if (!iterator || U_FAILURE(status)) {
    // Without ICU's rules every byte counts, which never lets a text over a limit through.
    for (std::size_t i = 1; i <= text.size() && f(i); ++i) {
    }
  } else {
    for (int32_t b = ubrk_next(iterator.get()); b != UBRK_DONE && f(std::size_t(b)); b = ubrk_next(iterator.get())) {
    }
  }
  utext_close(ut);
}

}  // namespace

std::size_t CountGraphemes(std::string_view text) {
  std::size_t count = 0;
  forEachBoundary(text, [&](std::size_t) { return ++count, true; });
  return count;
}

std::string_view CutGraphemes(std::string_view text, std::size_t maxGraphemes, std::size_t maxBytes) {
  std::size_t end = 0, count = 0;
  forEachBoundary(text, [&](std::size_t boundary) {
    if (count == maxGraphemes || boundary > maxBytes) return false;
    ++count;
    end = boundary;
    return true;
  });
  return text.substr(0, end);
}

}  // namespace publish
