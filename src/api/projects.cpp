// Device and project endpoints: placeholders until the real handlers land.
#include "api/api.h"

namespace api {

namespace {
void notImplemented(Response& resp) { writeJSON(resp, 501, errObj("not implemented")); }
}  // namespace

void Server::heartbeat(const Request&, Response& resp) const { notImplemented(resp); }
void Server::overview(const Request&, Response& resp) const { notImplemented(resp); }
void Server::listProjects(const Request&, Response& resp) const { notImplemented(resp); }
void Server::createProject(const Request&, Response& resp) const { notImplemented(resp); }
void Server::updateProject(const Request&, Response& resp) const { notImplemented(resp); }
void Server::unbindProject(const Request&, Response& resp) const { notImplemented(resp); }

}  // namespace api
