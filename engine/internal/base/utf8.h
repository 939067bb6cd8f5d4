#pragma once
// UTF-8 text: decoding with U+FFFD for bad bytes (one per bad byte), counting and cutting by
// code point, and trimming Unicode white space or given code-point sets.

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t r;   // kReplacement for a bad byte
  size_t size;  // bytes consumed, at least 1 unless the input is empty
};

// Decodes the first code point of s. An invalid or truncated sequence yields
// {kReplacement, 1}; an empty s yields {kReplacement, 0}.
Rune DecodeRune(std::string_view s);
// Decodes the last code point of s, the same way.
Rune DecodeLastRune(std::string_view s);

void Append(std::string& out, char32_t r);
std::string Encode(char32_t r);
std::u32string Decode(std::string_view s);
std::string Encode(std::u32string_view s);

bool Valid(std::string_view s);
// Replaces every bad byte by U+FFFD.
std::string Sanitize(std::string_view s);

// Number of code points; each bad byte counts as one.
size_t Count(std::string_view s);
// The first n code points of s (bad bytes count as one each and come through sanitised).
std::string Head(std::string_view s, size_t n);
// Head(s, n) followed by "…" when s has more than n code points; s itself otherwise.
std::string Ellipsize(std::string_view s, size_t n);

// The longest prefix (suffix) of at most maxBytes bytes that does not split a character.
std::string_view CutBytes(std::string_view s, size_t maxBytes);
std::string_view TailBytes(std::string_view s, size_t maxBytes);

// Unicode white space: the ASCII spaces, U+0085, U+00A0 and the Z-category spaces.
bool IsSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);
// Trims every leading and trailing code point that occurs in set.
std::string_view Trim(std::string_view s, std::u32string_view set);
std::string_view TrimLeft(std::string_view s, std::u32string_view set);
std::string_view TrimRight(std::string_view s, std::u32string_view set);

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace base::utf8
