#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "net/client.h"
#include "orvane/orvane.h"

namespace orvane {

namespace {

bool webAddress(std::string_view url) {
  std::string lower = base::utf8::ToLowerASCII(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

base::Error Client::Download(const base::Token& tok, std::string_view url, const std::string& dest) {
  TRY(base::MakeParentDirs(dest));
  // Result addresses come from upstream documents: never read local files or other schemes.
  if (!webAddress(url)) return base::Wrap(net::ErrUnsupportedScheme, "download {}: {}", Truncate(url, 120));

  // Created at the first byte, so that a refused download leaves none.
  base::PartFile part(dest);

  net::ClientRequest req;
  req.Method = "GET";
  req.URL = std::string(url);
  req.Token = tok;
  // The body streams into the ".part" file; a refused reply's file goes on the way out.
  req.BodySink = [&](std::string_view chunk) { return part.Write(chunk); };
  auto resp = dl_->Do(req);
  if (!resp) return resp.error();
  int status = resp->Status;
  if (status >= 400) {
    return base::Error::WithPayload(fmt::format("download {}: HTTP {}", Truncate(url, 120), status),
                                    DownloadRefused{status});
  }

  TRY(part.Open());  // an empty body is an empty file
  return part.Commit();
}

}  // namespace orvane
