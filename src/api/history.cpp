// The kept history of a mirror: the refs its runs kept because the source
// overwrote or deleted them, newest first.
#include "api/api.h"
#include "store/store.h"

namespace api {

void Server::listHistory(const Request& req, Response& resp) const {
  store::Mirror m;
  if (!loadMirror(*this, req, resp, m)) return;
  auto list = store.ListHistory(m.ID);
  if (!list.ok()) return failStore(resp, list.status());
  writeList(resp, "history", *list);
}

}  // namespace api
