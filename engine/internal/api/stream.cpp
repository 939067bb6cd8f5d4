// The event stream: the retry line, the first statistics event, the project filter and the
// keep-alive pings. A placeholder until the stream is written.

#include "api/reply.h"
#include "api/server.h"

namespace api {

net::Response Server::stream(net::Request&) const { return writeErr(503, "streaming unsupported"); }

}  // namespace api
