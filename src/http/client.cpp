#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/status_text.h"
#include "core/text.h"

namespace http {

namespace {

// curl's receive and send buffers; also the step in which a body is read.
constexpr size_t kBufferSize = 128 * 1024;
// What an open body holds in memory beyond curl's buffer before the
// transfer is paused until the reader catches up.
constexpr size_t kPendingLimit = 2 * kBufferSize;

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

}  // namespace

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (core::EqualFoldASCII(h.name, name)) return h.value;
  }
  return "";
}

struct Client::Impl {
  std::chrono::milliseconds timeout{0};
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

namespace detail {

// One request from its start to the end of its reply body, on a slot of the
// client's pool. The caller's thread drives it: awaitHead until the final
// reply's head is in, then read for the body. curl hands body bytes to
// onBody, which passes them straight into the reader's buffer while a read
// is waiting, keeps what does not fit in pending_, and pauses the transfer
// once pending_ is full; the next read drains pending_ and resumes it.
class Transfer {
 public:
  Transfer(std::shared_ptr<Client::Impl> pool, const core::Context& ctx, Request req)
      : pool_(std::move(pool)), ctx_(ctx), req_(std::move(req)) {}
  ~Transfer() { close(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Checks and starts the request; on an error nothing was sent.
  core::Status start();
  // Runs the transfer until the head of the final reply is in.
  core::Status awaitHead();
  core::Result<size_t> read(char* buf, size_t n);
  void close();

  ResponseHead head;

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* user);
  static size_t onBody(char* data, size_t size, size_t n, void* user);
  static size_t onUpload(char* buf, size_t size, size_t n, void* user);

  core::Status fail(std::string_view msg, core::Code code = core::Code::kError) const {
    return core::Status::Error(op_ + " " + quoted_ + ": " + std::string(msg), code);
  }
  bool hasPending() const { return pendingOff_ < pending_.size(); }
  size_t takePending(char* buf, size_t n);
  // Drives curl until enough() or the end of the transfer; the end's error.
  template <typename Enough>
  core::Status pump(Enough enough);
  // The transfer ended with curl's result: its outcome, and the slot goes back.
  void finish(CURLcode result);
  // The transfer ends early with this error.
  void abort(core::Status why);
  void captureHead();
  void release(bool reusable);

  std::shared_ptr<Client::Impl> pool_;
  core::Context ctx_;
  Request req_;
  std::string op_, quoted_;
  std::chrono::milliseconds limit_{0};
  bool limitIsContext_ = false;  // curl's time-out then stands for the context's deadline

  struct curl_slist* headers_ = nullptr;
  std::unique_ptr<Slot> slot_;
  bool added_ = false;  // the easy handle is in the multi handle
  core::Context::Subscription sub_;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  bool headFinal_ = false;     // no later reply is coming
  bool headReceived_ = false;  // ... and the final reply's head did arrive
  bool headCaptured_ = false;
  bool started_ = false;
  bool done_ = false;
  bool closed_ = false;
  core::Status outcome_;        // how the transfer ended, once done_
  core::Status callbackError_;  // from the upload source

  std::vector<char> pending_;
  size_t pendingOff_ = 0;
  char* target_ = nullptr;  // the waiting read's buffer
  size_t targetCap_ = 0, targetFill_ = 0;
  bool paused_ = false;
  int64_t uploaded_ = 0;
};

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->headFinal_) return len;  // trailers
  std::string_view line(data, len);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    // Every reply (redirects, 100 Continue) starts afresh; the last one wins.
    ResponseHead& h = t->head;
    h.headers.clear();
    h.status = 0;
    h.statusText.clear();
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
    h.status = c;
    std::string_view reason =
        code.size() < status.size() ? trimCRLFSpace(status.substr(code.size())) : "";
    if (reason.empty()) {
      h.statusText = std::string(code) + " " + std::string(core::StatusText(c));
    } else {
      h.statusText = std::string(code) + " " + std::string(reason);
    }
    return len;
  }
  if (trimCRLFSpace(line).empty()) {
    // The end of a head. Informational replies and redirects that curl is
    // about to follow are not the final reply; a redirect that is not
    // followed becomes final with its first body byte or its end.
    int s = t->head.status;
    bool redirect = s >= 300 && s < 400 && !t->head.Get("Location").empty();
    if (s >= 200 && !redirect) t->headFinal_ = t->headReceived_ = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.push_back(Header{std::string(trimCRLFSpace(line.substr(0, colon))),
                                     std::string(trimCRLFSpace(line.substr(colon + 1)))});
  }
  return len;
}

size_t Transfer::onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->headFinal_ = t->headReceived_ = true;
  if (t->hasPending() && t->pending_.size() - t->pendingOff_ + len > kPendingLimit) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps this chunk and hands it over again on resume
  }
  size_t used = 0;
  if (!t->hasPending() && t->target_ != nullptr) {
    used = std::min(len, t->targetCap_ - t->targetFill_);
    std::memcpy(t->target_ + t->targetFill_, data, used);
    t->targetFill_ += used;
  }
  if (used < len) {
    if (!t->hasPending()) {
      t->pending_.clear();
      t->pendingOff_ = 0;
    }
    t->pending_.insert(t->pending_.end(), data + used, data + len);
  }
  return len;
}

size_t Transfer::onUpload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t cap = size * n;
  const int64_t want = t->req_.uploadSize;
  if (want >= 0) {
    if (t->uploaded_ >= want) return 0;
    cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), want - t->uploaded_));
  }
  core::Result<size_t> got = t->req_.upload(buf, cap);
  if (!got.ok()) {
    t->callbackError_ = got.status();
    return CURL_READFUNC_ABORT;
  }
  size_t k = std::min(*got, cap);
  if (want < 0) return k;
  // The server counts on Content-Length: a short source would leave it
  // waiting for the rest, a long one would be cut without anybody knowing.
  if (k == 0) {
    t->callbackError_ =
        core::Errorf("http: request body ended after " + std::to_string(t->uploaded_) + " of " +
                     std::to_string(want) + " bytes");
    return CURL_READFUNC_ABORT;
  }
  t->uploaded_ += static_cast<int64_t>(k);
  if (t->uploaded_ == want) {
    char extra;
    core::Result<size_t> more = t->req_.upload(&extra, 1);
    if (!more.ok()) {
      t->callbackError_ = more.status();
      return CURL_READFUNC_ABORT;
    }
    if (*more > 0) {
      t->callbackError_ = core::Errorf("http: request body longer than its declared " +
                                       std::to_string(want) + " bytes");
      return CURL_READFUNC_ABORT;
    }
  }
  return k;
}

core::Status Transfer::start() {
  started_ = true;
  op_ = opWord(req_.method);
  // Built piecewise: g++ 12 at -O3 misreads "\"" + std::string as overlapping.
  quoted_.assign(1, '"');
  quoted_ += redactedURL(req_.url);
  quoted_ += '"';

  if (ctx_.Done()) return fail(ctx_.Err().message(), ctx_.Err().code());

  limit_ = pool_->timeout;
  if (auto dl = ctx_.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - core::Clock::now());
    if (left < limit_) {
      limit_ = std::max(left, std::chrono::milliseconds(1));
      limitIsContext_ = true;
    }
  }

  auto addHeader = [&](const std::string& line) {
    struct curl_slist* h = curl_slist_append(headers_, line.c_str());
    if (!h) return false;
    headers_ = h;
    return true;
  };
  bool hasContentType = false, hasExpect = false;
  for (const auto& h : req_.headers) {
    if (h.name.empty() || !validHeaderText(h.name) || h.name.find(':') != std::string::npos ||
        !validHeaderText(h.value)) {
      return fail("invalid header field \"" +
                  (validHeaderText(h.name) ? h.name : std::string("?")) + "\"");
    }
    if (core::EqualFoldASCII(h.name, "Content-Type")) hasContentType = true;
    if (core::EqualFoldASCII(h.name, "Expect")) hasExpect = true;
    // curl drops a header written "Name:"; "Name;" sends it with an empty value.
    if (!addHeader(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return fail("out of memory");
    }
  }
  // curl would announce a form body and ask for 100-continue on large
  // bodies; this client sends neither unless the caller asks.
  if ((!hasExpect && !addHeader("Expect:")) || (!hasContentType && !addHeader("Content-Type:"))) {
    return fail("out of memory");
  }

  slot_ = pool_->take();
  if (!slot_) return fail("cannot create a transfer");
  CURL* e = slot_->easy;
  curl_easy_reset(e);

  curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit_.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kBufferSize));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  if (pool_->proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, pool_->proxy->c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  }

  const std::string& m = req_.method;
  if (m.empty() || m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (req_.upload) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, onUpload);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kBufferSize));
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.uploadSize));
    } else if (req_.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req_.body->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body->size()));
    } else if (m == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }

  CURLMcode mc = curl_multi_add_handle(slot_->multi, e);
  if (mc != CURLM_OK) {
    core::Status st = fail(curl_multi_strerror(mc));
    release(true);
    return st;
  }
  added_ = true;
  CURLM* multi = slot_->multi;
  // Wakes a waiting poll as soon as the context ends, from any thread.
  sub_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });
  return core::OkStatus();
}

template <typename Enough>
core::Status Transfer::pump(Enough enough) {
  while (!done_) {
    if (enough()) return core::OkStatus();
    if (ctx_.Done()) {
      abort(fail(ctx_.Err().message(), ctx_.Err().code()));
      break;
    }
    CURLM* multi = slot_->multi;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      abort(fail(curl_multi_strerror(mc)));
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot_->easy) {
        finish(msg->data.result);
        break;
      }
    }
    if (done_) break;
    if (running == 0) {
      finish(CURLE_OK);  // not expected: curl ended the transfer without saying how
      break;
    }
    if (enough()) return core::OkStatus();
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      abort(fail(curl_multi_strerror(mc)));
      break;
    }
  }
  return outcome_;
}

void Transfer::captureHead() {
  if (headCaptured_ || !slot_) return;
  headCaptured_ = true;
  CURL* e = slot_->easy;
  curl_off_t length = -1;
  curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (head.status == 0) head.status = static_cast<int>(code);
  if (head.statusText.empty())
    head.statusText =
        std::to_string(head.status) + " " + std::string(core::StatusText(head.status));
  head.contentLength = length >= 0 ? static_cast<int64_t>(length) : -1;
}

void Transfer::finish(CURLcode result) {
  done_ = true;
  captureHead();
  headFinal_ = true;
  if (result != CURLE_OK) {
    if (!callbackError_.ok()) {
      outcome_ = callbackError_;
    } else if (ctx_.Done()) {
      outcome_ = fail(ctx_.Err().message(), ctx_.Err().code());
    } else if (result == CURLE_OPERATION_TIMEDOUT && limitIsContext_) {
      outcome_ = fail("context deadline exceeded", core::Code::kDeadline);
    } else {
      outcome_ = fail(errbuf_[0] ? std::string(trimCRLFSpace(errbuf_))
                                 : std::string(curl_easy_strerror(result)));
    }
  }
  release(true);
}

void Transfer::abort(core::Status why) {
  captureHead();
  done_ = true;
  headFinal_ = true;
  outcome_ = std::move(why);
  release(false);
}

void Transfer::release(bool reusable) {
  if (slot_) {
    sub_ = core::Context::Subscription();
    CURL* e = slot_->easy;
    if (added_) curl_multi_remove_handle(slot_->multi, e);
    added_ = false;
    // Nothing of this request may stay attached to the pooled handle.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    // A transfer cut short may leave state (a paused body) in its handles:
    // those are dropped, together with their connection.
    if (reusable) {
      pool_->give(std::move(slot_));
    } else {
      slot_.reset();
    }
  }
  if (headers_) curl_slist_free_all(headers_);
  headers_ = nullptr;
}

core::Status Transfer::awaitHead() {
  core::Status st = pump([this] { return headFinal_; });
  // A failure after the head (a body cut short) is the body's to report.
  if (!st.ok() && !headReceived_) return st;
  captureHead();
  return core::OkStatus();
}

size_t Transfer::takePending(char* buf, size_t n) {
  size_t k = std::min(n, pending_.size() - pendingOff_);
  std::memcpy(buf, pending_.data() + pendingOff_, k);
  pendingOff_ += k;
  return k;
}

core::Result<size_t> Transfer::read(char* buf, size_t n) {
  if (closed_ || !started_) return core::Errorf("http: read on closed response body");
  if (n == 0) return size_t{0};
  if (hasPending()) return takePending(buf, n);
  if (done_) {
    if (!outcome_.ok()) return outcome_;
    return size_t{0};
  }
  target_ = buf;
  targetCap_ = n;
  targetFill_ = 0;
  if (paused_) {
    paused_ = false;
    // Hands the chunk held back at the pause to onBody at once.
    CURLcode rc = curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK) abort(fail(curl_easy_strerror(rc)));
  }
  core::Status st = pump([this] { return targetFill_ > 0 || hasPending(); });
  size_t got = targetFill_;
  target_ = nullptr;
  targetCap_ = targetFill_ = 0;
  if (got > 0) return got;
  if (hasPending()) return takePending(buf, n);
  if (!st.ok()) return st;
  return size_t{0};
}

void Transfer::close() {
  if (closed_) return;
  closed_ = true;
  release(done_);
  std::vector<char>().swap(pending_);
  pendingOff_ = 0;
}

}  // namespace detail

BodyStream::BodyStream(std::unique_ptr<detail::Transfer> t) : t_(std::move(t)) {}

BodyStream::~BodyStream() = default;

core::Result<size_t> BodyStream::Read(char* buf, size_t n) { return t_->read(buf, n); }

core::Status BodyStream::Drain() {
  std::vector<char> buf(kBufferSize);
  for (;;) {
    auto got = t_->read(buf.data(), buf.size());
    if (!got.ok()) return got.status();
    if (*got == 0) return core::OkStatus();
  }
}

void BodyStream::Close() { t_->close(); }

Client::Client(std::chrono::milliseconds timeout) : impl_(std::make_shared<Impl>()) {
  globalInit();
  impl_->timeout = timeout;
}

Client::~Client() = default;

void Client::SetProxy(std::string proxyURL) { impl_->proxy = std::move(proxyURL); }

core::Result<OpenResponse> Client::Open(const core::Context& ctx, Request req) const {
  req.sink = nullptr;
  auto t = std::make_unique<detail::Transfer>(impl_, ctx, std::move(req));
  if (core::Status st = t->start(); !st.ok()) return st;
  if (core::Status st = t->awaitHead(); !st.ok()) return st;
  OpenResponse res;
  static_cast<ResponseHead&>(res) = std::move(t->head);
  res.body.reset(new BodyStream(std::move(t)));
  return res;
}

core::Result<Response> Client::Do(const core::Context& ctx, const Request& req) const {
  auto opened = Open(ctx, req);
  if (!opened.ok()) return opened.status();
  Response res;
  static_cast<ResponseHead&>(res) = std::move(static_cast<ResponseHead&>(*opened));
  BodyStream& body = *opened->body;
  if (req.sink) {
    std::vector<char> buf(kBufferSize);
    for (;;) {
      auto got = body.Read(buf.data(), buf.size());
      if (!got.ok()) return got.status();
      if (*got == 0) break;
      if (core::Status st = req.sink(std::string_view(buf.data(), *got)); !st.ok()) return st;
    }
    return res;
  }
  for (;;) {
    size_t have = res.body.size();
    res.body.resize(have + kBufferSize);
    auto got = body.Read(res.body.data() + have, kBufferSize);
    res.body.resize(have + (got.ok() ? *got : 0));
    if (!got.ok()) return got.status();
    if (*got == 0) break;
  }
  return res;
}

}  // namespace http
