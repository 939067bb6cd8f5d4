/*
 * Picks media addresses out of a result document by trying known shapes in a fixed order. A
 * missing key, a wrong type or a document that is no object counts as no address and gives "", not
 * an error.
 */
#include "orvane/orvane.h"

namespace orvane {

namespace {

// The member as a string, or nullptr when it is missing or of another type.
const std::string* stringAt(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The type check must come before get_ref, which throws on a mismatch. The returned pointer
  // refers into obj and lives no longer than it.
  if (it == obj.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The non-empty "url" string of an object member, or "".
std::string urlOf(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return "";
  const std::string* u = stringAt(*it, "url");
  return u ? *u : "";
}

}  // namespace

std::string ImageURL(const nlohmann::json& doc) {
  if (!doc.is_object()) return "";
  // Only the first entry counts: if its url is empty, the search moves on to "image", not to the
  // second entry.
  if (auto it = doc.find("images"); it != doc.end() && it->is_array() && !it->empty()) {
    const nlohmann::json& first = it->front();
    if (const std::string* u = stringAt(first, "url"); u && !u->empty()) return *u;
  }
  if (std::string u = urlOf(doc, "image"); !u.empty()) return u;
  if (const std::string* u = stringAt(doc, "image_url")) return *u;
  return "";
}

std::string VideoURL(const nlohmann::json& doc) {
  if (std::string u = urlOf(doc, "video"); !u.empty()) return u;
  if (const std::string* u = stringAt(doc, "video_url")) return *u;
  return "";
}

bool HasMedia(const nlohmann::json& doc) {
  if (!ImageURL(doc).empty()) return true;
  if (!urlOf(doc, "video").empty()) return true;
  const std::string* v = stringAt(doc, "video_url");
  return v && !v->empty();
}

}  // namespace orvane
