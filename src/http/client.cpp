#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "core/status_text.h"

namespace http {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimCRLFSpace(std::string_view s) {
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post", ...: the operation word of transport errors.
std::string opWord(std::string_view method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    op += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return op.empty() ? "Get" : op;
}

// The URL as quoted in errors: a password in its user part is replaced, so
// that no error text carries one.
std::string redactedURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view userinfo = authority.substr(0, at);
  auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += userinfo.substr(0, colon);
  out += ":xxxxx";
  out += url.substr(start + at);
  return out;
}

bool validHeaderText(std::string_view s) {
  return s.find_first_of("\r\n", 0) == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// One reusable transfer slot: a multi handle (which owns the connection
// cache, so connections live on between requests) driving one easy handle.
// A slot serves one request at a time.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// Per-request state seen by curl's callbacks.
struct Transfer {
  const Request* req = nullptr;
  Response res;
  core::Status callbackError;  // from the sink or the upload source
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // Every reply (redirects, 100 Continue) starts afresh; the last one wins.
    t->res.headers.clear();
    t->res.status = 0;
    t->res.statusText.clear();
    std::string_view rest = trimCRLFSpace(line);
    auto sp = rest.find(' ');
    std::string_view status =
        sp == std::string_view::npos ? std::string_view() : trimCRLFSpace(rest.substr(sp + 1));
    std::string_view code = status.substr(0, status.find(' '));
    int c = 0;
    for (char ch : code) {
      if (ch < '0' || ch > '9') break;
      c = c * 10 + (ch - '0');
    }
    t->res.status = c;
    std::string_view reason =
        code.size() < status.size() ? trimCRLFSpace(status.substr(code.size())) : "";
    if (reason.empty()) {
      t->res.statusText = std::string(code) + " " + std::string(core::StatusText(c));
    } else {
      t->res.statusText = std::string(code) + " " + std::string(reason);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->res.headers.push_back(Header{std::string(trimCRLFSpace(line.substr(0, colon))),
                                    std::string(trimCRLFSpace(line.substr(colon + 1)))});
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->req->sink) {
    core::Status s = t->req->sink(std::string_view(data, len));
    if (!s.ok()) {
      t->callbackError = std::move(s);
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  t->res.body.append(data, len);
  return len;
}

size_t onUpload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  core::Result<size_t> got = t->req->upload(buf, size * n);
  if (!got.ok()) {
    t->callbackError = got.status();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

}  // namespace

std::string Response::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

struct Client::Impl {
  std::chrono::milliseconds timeout;
  std::optional<std::string> proxy;

  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  static constexpr size_t kMaxIdle = 16;

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void give(std::unique_ptr<Slot> s) {
    std::lock_guard lk(mu);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(s));
  }
};

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
}

Client::~Client() = default;

void Client::SetProxy(std::string proxyURL) { impl_->proxy = std::move(proxyURL); }

core::Result<Response> Client::Do(const core::Context& ctx, const Request& req) const {
  const std::string op = opWord(req.method);
  // Built piecewise: g++ 12 at -O3 misreads "\"" + std::string as overlapping.
  std::string quoted(1, '"');
  quoted += redactedURL(req.url);
  quoted += '"';
  auto fail = [&](std::string_view msg, core::Code code = core::Code::kError) {
    return core::Status::Error(op + " " + quoted + ": " + std::string(msg), code);
  };

  if (ctx.Done()) return fail(ctx.Err().message(), ctx.Err().code());

  auto limit = impl_->timeout;
  bool limitIsContext = false;  // curl's time-out then stands for the context's deadline
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - core::Clock::now());
    if (left < limit) {
      limit = std::max(left, std::chrono::milliseconds(1));
      limitIsContext = true;
    }
  }

  struct curl_slist* headers = nullptr;
  auto freeHeaders = [&] {
    if (headers) curl_slist_free_all(headers);
    headers = nullptr;
  };
  auto addHeader = [&](const std::string& line) {
    struct curl_slist* h = curl_slist_append(headers, line.c_str());
    if (!h) return false;
    headers = h;
    return true;
  };
  bool hasContentType = false, hasExpect = false;
  for (const auto& h : req.headers) {
    if (h.name.empty() || !validHeaderText(h.name) || h.name.find(':') != std::string::npos ||
        !validHeaderText(h.value)) {
      freeHeaders();
      return fail("invalid header field \"" +
                  (validHeaderText(h.name) ? h.name : std::string("?")) + "\"");
    }
    if (equalFold(h.name, "Content-Type")) hasContentType = true;
    if (equalFold(h.name, "Expect")) hasExpect = true;
    // curl drops a header written "Name:"; "Name;" sends it with an empty value.
    if (!addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      freeHeaders();
      return fail("out of memory");
    }
  }
  // curl would announce a form body and ask for 100-continue on large
  // bodies; this client sends neither unless the caller asks.
  if ((!hasExpect && !addHeader("Expect:")) || (!hasContentType && !addHeader("Content-Type:"))) {
    freeHeaders();
    return fail("out of memory");
  }

  std::unique_ptr<Slot> slot = impl_->take();
  if (!slot) {
    freeHeaders();
    return fail("cannot create a transfer");
  }
  CURL* e = slot->easy;
  curl_easy_reset(e);

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (impl_->proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, impl_->proxy->c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  }

  const std::string& m = req.method;
  if (m.empty() || m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (req.upload) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
      curl_easy_setopt(e, CURLOPT_READDATA, &t);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.uploadSize));
    } else if (req.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }

  CURLcode result = CURLE_OK;
  bool aborted = false;
  CURLMcode mc = curl_multi_add_handle(slot->multi, e);
  if (mc == CURLM_OK) {
    CURLM* multi = slot->multi;
    // Wakes the poll below as soon as the context ends, from any thread.
    core::Context::Subscription sub = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    for (;;) {
      if (ctx.Done()) {
        aborted = true;
        break;
      }
      int running = 0;
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) break;
    }
    if (!aborted && mc == CURLM_OK) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
      }
    }
    sub = core::Context::Subscription();
    curl_multi_remove_handle(multi, e);
  }

  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // Nothing of this request may stay attached to the pooled handle.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  freeHeaders();
  impl_->give(std::move(slot));

  if (aborted) return fail(ctx.Err().message(), ctx.Err().code());
  if (mc != CURLM_OK) return fail(curl_multi_strerror(mc));
  if (result != CURLE_OK) {
    if (!t.callbackError.ok()) return t.callbackError;
    if (ctx.Done()) return fail(ctx.Err().message(), ctx.Err().code());
    if (result == CURLE_OPERATION_TIMEDOUT && limitIsContext) {
      return fail("context deadline exceeded", core::Code::kDeadline);
    }
    std::string msg =
        errbuf[0] ? std::string(trimCRLFSpace(errbuf)) : std::string(curl_easy_strerror(result));
    return fail(msg);
  }
  if (t.res.status == 0) t.res.status = static_cast<int>(code);
  if (t.res.statusText.empty())
    t.res.statusText =
        std::to_string(t.res.status) + " " + std::string(core::StatusText(t.res.status));
  t.res.contentLength = length >= 0 ? static_cast<int64_t>(length) : -1;
  return std::move(t.res);
}

}  // namespace http
