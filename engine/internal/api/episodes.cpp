// placeholder

#include "api/reply.h"
#include "api/server.h"

namespace api {
net::Response Server::patchEpisode(net::Request&, const base::Token&) const { return writeErr(501, "not yet"); }
net::Response Server::rerunEpisode(net::Request&, const base::Token&) const { return writeErr(501, "not yet"); }
net::Response Server::approvePreviz(net::Request&, const base::Token&) const { return writeErr(501, "not yet"); }
net::Response Server::insertShot(net::Request&, const base::Token&) const { return writeErr(501, "not yet"); }
net::Response Server::reorderShots(net::Request&, const base::Token&) const { return writeErr(501, "not yet"); }
net::Response Server::patchShot(net::Request&, const base::Token&) const { return writeErr(501, "not yet"); }
net::Response Server::deleteShot(net::Request&, const base::Token&) const { return writeErr(501, "not yet"); }
net::Response Server::regenerateShot(net::Request&, const base::Token&) const { return writeErr(501, "not yet"); }

}  // namespace api
