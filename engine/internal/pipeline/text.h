#pragma once
// Small text pieces that every stage of a run shares: error texts cut for log lines,
// the joining and labelling of prompt parts, the on-screen cast sentence, and the
// look-ups of a shot's cast and mock palette seed. Pure functions of their inputs.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace pipeline {

// The text in double quotes with backslash escapes for quotes, backslashes, control
// characters, invisible characters and bytes that are not UTF-8, for error messages that
// name what a client sent.
std::string quote(std::string_view s);

// The error text cut to 140 code points with "…" when longer; empty for no error.
// Log lines quote this while records keep the full text. ("short" is a keyword.)
std::string shortText(const base::Error& err);

// The look's style line for design and keyframe prompts, with the bible's visual
// style as colour and light note (no note without a bible).
std::string styleLine(const store::Project& project);

// Trims each part of white space and then of "。"/"；", drops empty parts and bare
// labels ending in "：", joins the rest with "。" and closes with "。".
std::string joinSentences(std::span<const std::string> parts);
std::string joinSentences(std::initializer_list<std::string> parts);

// label + the trimmed text cut to limit code points ("…" when cut); empty for blank text.
std::string labeled(std::string_view label, std::string_view text, size_t limit);

// The shot is narrated off screen: its video prompt names "画外音" or "旁白".
bool isVoiceOver(const store::Shot& shot);

// The sentence naming exactly who is on screen, the empty-shot sentence for an
// establishing shot without characters, or nothing.
std::string castLine(std::span<const store::Character> characters, const store::Shot& shot);

// For each key in order, every character with that key; unknown keys give nothing.
std::vector<store::Character> castOf(std::span<const store::Character> characters,
                                     const base::List<std::string>& keys);

// The ID of the scene whose key is the shot's scene key, else the project's ID, so mock
// keyframes and clips take their scene's palette.
std::string paletteSeed(std::span<const store::Scene> scenes, std::string_view projectID, const store::Shot& shot);

}  // namespace pipeline
