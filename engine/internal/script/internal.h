#pragma once
// The writers' building blocks, shared between the folder's files and open to its tests:
// the language-model writer's call over a model chain and the mock writer's helpers.
// Nothing outside the folder includes this.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "script/llm.h"
#include "script/mock_data.h"
#include "script/types.h"

namespace script {

namespace detail {

// A reply content's decoder; it fills its own target only when decoding succeeds.
using DecodeFn = std::function<base::Error(std::string_view content)>;
struct Spent {
  Usage usage;
  base::Error err;
};
// One writer call over the role's chain (each model up to three attempts); the usage of
// every model asked, with the fallback note when another model answered.
Spent call(const LLMWriter& w, const base::Token& tok, std::string_view role, int maxTokens,
           const std::string& prompt, const DecodeFn& decode);

}  // namespace detail

// The 63-bit seed of a list of parts: FNV-1a over each part followed by a zero byte.
uint64_t mockSeed(std::initializer_list<std::string_view> parts);

// The story family a brief's keywords (and those of its reference hits) point to.
const storyFamily& pickFamily(const Brief& brief);

// Cast slots, in order: A the lead, B the partner, V the antagonist, S the assistant.
struct Cast {
  std::array<std::string, 4> Names;
  std::array<std::string, 4> Keys;  // empty for a slot the project has no character for
};
Cast cast(std::span<const store::Character> characters);

// Replaces {A} {B} {V} {S} by the cast names in one left-to-right pass.
std::string fill(std::string_view tmpl, const std::array<std::string, 4>& names);

// The text when it holds anything besides white space, else the fallback.
std::string nz(std::string_view text, std::string_view fallback);
// The text without white space at either end, and whether nothing else is left.
std::string trimmed(std::string_view s);
bool blank(std::string_view s);
// The name of the character a key or name refers to; the reference itself when none does.
std::string charName(std::span<const store::Character> characters, const std::string& ref);

// The trimmed text, cut to n code points plus "…" when longer.
std::string trimRunes(std::string_view text, size_t n);

}  // namespace script
