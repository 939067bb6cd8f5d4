/*
 * Checks how addresses are read from result documents and how candidate paths for a queued job are
 * built, all on fixed inputs without sending a request. Order matters in the path lists, since
 * they are tried from the front, so whole vectors are compared.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane/internal.h"
#include "orvane/orvane.h"

namespace orvane {
namespace {

using json = nlohmann::json;

// Each document goes through all three readers, so a row also shows that an image address is not
// taken for a video and the other way round. An empty address counts as no media.
TEST(MediaReaders, FindAddresses) {
  struct Case {
    const char* name;
    const char* doc;
    std::string image, video;
    bool media;
  } cases[] = {
      {"images list", R"({"images":[{"url":"https://f/a.png"},{"url":"https://f/b.png"}]})", "https://f/a.png", "", true},
      {"empty first image url falls to image", R"({"images":[{"url":""}],"image":{"url":"https://f/i.png"}})",
       "https://f/i.png", "", true},
      {"empty images then image_url", R"({"images":[],"image_url":"https://f/u.png"})", "https://f/u.png", "", true},
      {"empty image_url", R"({"image_url":""})", "", "", false},
      {"first image not an object", R"({"images":["https://f/a.png"],"image_url":"x"})", "x", "", true},
      {"video object", R"({"video":{"url":"https://f/v.mp4"},"video_url":"https://f/w.mp4"})", "", "https://f/v.mp4",
       true},
      {"video without url then video_url", R"({"video":{"url":""},"video_url":"https://f/w.mp4"})", "",
       "https://f/w.mp4", true},
      {"empty video_url", R"({"video_url":""})", "", "", false},
      {"wrong types", R"({"images":{"url":"x"},"image":"x","video":"x","video_url":5})", "", "", false},
      {"not an object", R"(["x"])", "", "", false},
      {"nothing", R"({"status":"COMPLETED"})", "", "", false},
  };
  for (const auto& c : cases) {
    // Parsing throws on invalid JSON, so a typing slip in a row fails the test instead of passing
    // as a document without media.
    json doc = json::parse(c.doc);
    EXPECT_EQ(ImageURL(doc), c.image) << c.name;
    EXPECT_EQ(VideoURL(doc), c.video) << c.name;
    EXPECT_EQ(HasMedia(doc), c.media) << c.name;
  }
}

// The full endpoint comes first, then the form without a final "/edit", then the first two
// segments. For "fal-ai/nano-banana-2/edit" the last two coincide, and the repeat stays in the
// list. Endpoints of one or two segments yield just themselves.
TEST(EndpointVariants, ShortensEditAndAppForms) {
  struct Case {
    std::string endpoint;
    std::vector<std::string> want;
  } cases[] = {
      {"minimax/h3/image-to-video", {"minimax/h3/image-to-video", "minimax/h3"}},
      {"fal-ai/nano-banana-2/edit", {"fal-ai/nano-banana-2/edit", "fal-ai/nano-banana-2", "fal-ai/nano-banana-2"}},
      {"fal-ai/nano-banana-2", {"fal-ai/nano-banana-2"}},
      {"openai/gpt-image-2.5/sunburst/edit",
       {"openai/gpt-image-2.5/sunburst/edit", "openai/gpt-image-2.5/sunburst", "openai/gpt-image-2.5"}},
      {"solo", {"solo"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::endpointVariants(c.endpoint), c.want) << c.endpoint;
}

TEST(FalPaths, ReportedAddressesFirstThenVariants) {
  Client cl("https://gw.example/v1/", "k");
  // The job's own address fields stay empty because the reported address is passed to falPaths as
  // a separate argument.
  FalJob job{"fal-ai/nano-banana-2/edit", "r1", "", "", std::nullopt};
  const std::string a = "/proxy/fal/fal-ai/nano-banana-2/edit/requests/r1/status";
  const std::string b = "/proxy/fal/fal-ai/nano-banana-2/requests/r1/status";
  struct Case {
    const char* name;
    std::string reported;
    std::vector<std::string> want;
  } cases[] = {
      {"none", "", {a, b}},
      {"on the gateway", "https://gw.example/v1/proxy/fal/fal-ai/nano-banana-2/requests/r1/status",
       {b, a}},
      {"gateway query", "https://gw.example/v1?job=r1", {"?job=r1", a, b}},
      {"upstream host", "https://queue.fal.run/fal-ai/nano-banana-2/requests/r1/status", {b, a}},
      {"upstream elsewhere", "https://queue.fal.run/x/y", {"/proxy/fal/x/y", a, b}},
      // Look-alike hosts and paths that only share the prefix never become candidates.
      {"look-alike host", "https://gw.example/v1.evil.net/proxy/fal/x", {a, b}},
      {"look-alike path", "https://gw.example/v1evil/x", {a, b}},
      {"base itself", "https://gw.example/v1", {a, b}},
      {"other host", "https://evil.net/v1/proxy/fal/x", {a, b}},
  };
  // The endpoint has three variants, two of them equal, yet each path appears once. A reported
  // address that matches b moves it to the front without a second entry. An upstream address has
  // its host replaced by "/proxy/fal", which turns "/x/y" into "/proxy/fal/x/y".
  for (const auto& c : cases) EXPECT_EQ(detail::falPaths(cl, job, "/status", c.reported), c.want) << c.name;

  // Result passes use no suffix; the current base address counts.
  cl.SetCredentials("https://other.example/v1", "k");
  // Removing the new base from the reported address leaves "/r". The variants hold no host, so the
  // change of address does not touch them; they just end at the request identifier.
  EXPECT_EQ(detail::falPaths(cl, job, "", "https://other.example/v1/r"),
            (std::vector<std::string>{"/r", "/proxy/fal/fal-ai/nano-banana-2/edit/requests/r1",
                                      "/proxy/fal/fal-ai/nano-banana-2/requests/r1"}));
}

}  // namespace
}  // namespace orvane
