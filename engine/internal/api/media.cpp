// Media files below the data directory and the embedded front-end with its cache rules and
// single-page fallback. A placeholder until both are written.

#include "api/reply.h"
#include "api/server.h"

namespace api {

net::Response Server::mediaHandler(net::Request&, const base::Token&) const { return net::Response::Standard(404); }

net::Response Server::uiHandler(net::Request&) const {
  net::Response r;
  r.Header.Set("Content-Type", "text/html; charset=utf-8");
  r.Header.Set("Cache-Control", "no-cache");
  r.View = webui::FallbackPage();
  return r;
}

}  // namespace api
