#include "store/pg_db.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace store::pg {
namespace {

// libpq's texts end in a newline and continue on tab-indented lines; one
// line reads better inside a wrapped error.
std::string oneLine(const char* msg) {
  std::string out;
  bool space = false;
  for (const char* p = msg ? msg : ""; *p; p++) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += *p;
  }
  return out;
}

// Notices ("relation already exists, skipping" and the like) would go to
// standard error outside the process log; nothing in the store needs them.
void dropNotice(void*, const char*) {}

// The key of the advisory lock that write transactions take: "ferncot" in
// ASCII.
constexpr const char* kBeginWrite = "BEGIN; SELECT pg_advisory_xact_lock(28549237493620596)";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding as libpq does it; a bad escape is left as it stands.
std::string percentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every form in which uri's passwords could show in a text: as libpq reads
// them, and as written (an error may quote a piece of the URI), longest
// first.
std::vector<std::string> passwordsOf(std::string_view uri) {
  std::vector<std::string> out;
  auto add = [&](std::string_view raw) {
    if (raw.empty()) return;
    out.emplace_back(raw);
    out.push_back(percentDecoded(raw));
  };
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(std::string(uri).c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword; o++) {
      if (std::strcmp(o->keyword, "password") == 0 && o->val) add(o->val);
    }
    PQconninfoFree(opts);
  }
  if (err) PQfreemem(err);
  // Credentials end at the first "@" that comes before any "/", as libpq
  // reads them; the password follows the first ":" in them.
  if (size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
    size_t b = scheme + 3, e = b;
    while (e < uri.size() && uri[e] != '@' && uri[e] != '/') e++;
    if (e < uri.size() && uri[e] == '@') {
      std::string_view cred = uri.substr(b, e - b);
      if (size_t colon = cred.find(':'); colon != std::string_view::npos) {
        add(cred.substr(colon + 1));
      }
    }
  }
  if (size_t q = uri.find('?'); q != std::string_view::npos) {
    std::string_view query = uri.substr(q + 1);
    while (!query.empty()) {
      size_t amp = query.find('&');
      std::string_view param = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      size_t eq = param.find('=');
      if (eq != std::string_view::npos && percentDecoded(param.substr(0, eq)) == "password") {
        add(param.substr(eq + 1));
      }
    }
  }
  std::sort(out.begin(), out.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace

bool IsURI(std::string_view setting) {
  return setting.rfind("postgresql://", 0) == 0 || setting.rfind("postgres://", 0) == 0;
}

core::Code CodeForSQLState(std::string_view sqlstate) {
  if (sqlstate == "23505") return core::Code::kAlreadyExists;  // unique_violation
  return core::Code::kError;
}

std::string NumberPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  size_t i = 0;
  // Copies sql[i..] up to and including the end marker (or to the end).
  auto copyThrough = [&](std::string_view end) {
    size_t e = sql.find(end, i);
    size_t stop = e == std::string_view::npos ? sql.size() : e + end.size();
    out.append(sql.substr(i, stop - i));
    i = stop;
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      // A doubled quote inside is an escaped one: the literal goes on.
      out += c;
      i++;
      copyThrough(std::string_view(&sql[i - 1], 1));
    } else if (sql.substr(i, 2) == "--") {
      copyThrough("\n");
    } else if (sql.substr(i, 2) == "/*") {
      copyThrough("*/");
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
      i++;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

std::string RedactPassword(std::string text, std::string_view uri) {
  for (const std::string& p : passwordsOf(uri)) {
    for (size_t at = text.find(p); at != std::string::npos; at = text.find(p, at + 5)) {
      text.replace(at, p.size(), "xxxxx");
    }
  }
  return text;
}

// ---- Stmt

void Stmt::reset() {
  params_.clear();
  res_.reset();
  row_ = -1;
}

void Stmt::release() {
  if (!inUse_) {
    delete this;
    return;
  }
  reset();
  *inUse_ = false;
}

core::Status Stmt::bind(int i, std::optional<std::string> v) {
  if (i < 1) return core::Errorf("sql: parameter " + std::to_string(i) + " out of range");
  if (params_.size() < static_cast<size_t>(i)) params_.resize(static_cast<size_t>(i));
  params_[static_cast<size_t>(i - 1)] = std::move(v);
  res_.reset();
  return core::OkStatus();
}

core::Status Stmt::bindText(int i, std::string_view v) {
  if (v.find('\0') != std::string_view::npos) {
    return core::Errorf("sql: parameter " + std::to_string(i) + ": text holds a NUL byte");
  }
  return bind(i, std::string(v));
}

core::Status Stmt::bindNull(int i) { return bind(i, std::nullopt); }

core::Status Stmt::run() {
  std::vector<const char*> values;
  values.reserve(params_.size());
  for (const auto& p : params_) values.push_back(p ? p->c_str() : nullptr);
  res_.reset(PQexecPrepared(conn_->pg_, name_->c_str(), static_cast<int>(values.size()),
                            values.data(), nullptr, nullptr, 0));
  ExecStatusType rc = res_ ? PQresultStatus(res_.get()) : PGRES_FATAL_ERROR;
  if (rc != PGRES_TUPLES_OK && rc != PGRES_COMMAND_OK) {
    core::Status st = conn_->error(res_.get());
    res_.reset();
    return st;
  }
  row_ = -1;
  return core::OkStatus();
}

core::Result<bool> Stmt::step() {
  if (!res_) {
    if (auto st = run(); !st.ok()) return st;
  }
  if (++row_ < PQntuples(res_.get())) return true;
  res_.reset();
  return false;
}

core::Status Stmt::exec() {
  auto st = run();
  res_.reset();
  return st;
}

const char* Stmt::value(int col) const {
  if (!res_ || row_ < 0 || row_ >= PQntuples(res_.get()) || col < 0 ||
      col >= PQnfields(res_.get()) || PQgetisnull(res_.get(), row_, col)) {
    return nullptr;
  }
  return PQgetvalue(res_.get(), row_, col);
}

int64_t Stmt::columnInt(int col) const {
  const char* p = value(col);
  int64_t v = 0;
  if (p) std::from_chars(p, p + std::strlen(p), v);
  return v;
}

bool Stmt::columnBool(int col) const {
  const char* p = value(col);
  if (!p) return false;
  if (*p == 't') return true;
  if (*p == 'f') return false;
  return columnInt(col) != 0;
}

std::string Stmt::columnText(int col) const {
  const char* p = value(col);
  return p ? std::string(p, static_cast<size_t>(PQgetlength(res_.get(), row_, col)))
           : std::string();
}

// ---- Conn

core::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri) {
  // Defaults first, so that the URI (expanded in the place of dbname) may
  // override them; the encoding last, so that it may not.
  const char* keys[] = {
      "connect_timeout",  "keepalives", "keepalives_idle",           "keepalives_interval",
      "keepalives_count", "options",    "fallback_application_name", "dbname",
      "client_encoding",  nullptr};
  const char* values[] = {"10",      "1",         "30",   "10",   "3", "-c statement_timeout=30s",
                          "ferncot", uri.c_str(), "UTF8", nullptr};
  PGconn* pg = PQconnectdbParams(keys, values, 1);
  if (!pg) return core::Errorf("sql: out of memory for a connection");
  if (PQstatus(pg) != CONNECTION_OK) {
    std::string msg = RedactPassword(oneLine(PQerrorMessage(pg)), uri);
    PQfinish(pg);
    return core::Errorf(msg);
  }
  PQsetNoticeProcessor(pg, dropNotice, nullptr);
  return std::unique_ptr<Conn>(new Conn(pg));
}

Conn::~Conn() {
  prepared_.clear();
  PQfinish(pg_);
}

core::Result<sql::StmtBackend*> Conn::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = prepared_.find(key); it != prepared_.end()) {
    Prepared& p = it->second;
    if (p.inUse) return static_cast<sql::StmtBackend*>(new Stmt(this, &p.name, nullptr));
    p.inUse = true;
    return static_cast<sql::StmtBackend*>(p.st.get());
  }
  std::string name = "s" + std::to_string(prepared_.size() + 1);
  std::unique_ptr<PGresult, Stmt::Clear> res(
      PQprepare(pg_, name.c_str(), NumberPlaceholders(sql).c_str(), 0, nullptr));
  if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) return error(res.get());
  Prepared& p = prepared_[std::move(key)];
  p.name = std::move(name);
  p.st.reset(new Stmt(this, &p.name, &p.inUse));
  p.inUse = true;
  return static_cast<sql::StmtBackend*>(p.st.get());
}

core::Result<std::string> Conn::command(const char* sql) {
  std::unique_ptr<PGresult, Stmt::Clear> res(PQexec(pg_, sql));
  ExecStatusType rc = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (rc != PGRES_COMMAND_OK && rc != PGRES_TUPLES_OK && rc != PGRES_EMPTY_QUERY) {
    return error(res.get());
  }
  return std::string(PQcmdStatus(res.get()));
}

core::Status Conn::Exec(const char* sql) { return command(sql).status(); }

core::Status Conn::error(const PGresult* res) const {
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  std::string msg = primary ? primary : oneLine(res ? PQresultErrorMessage(res) : "");
  if (msg.empty()) msg = oneLine(PQerrorMessage(pg_));
  if (msg.empty()) msg = "sql: statement failed";
  return core::Status::Error(std::move(msg), CodeForSQLState(state ? state : ""));
}

core::Status Conn::begin() {
  auto st = Exec(kBeginWrite);
  // A failed lock leaves the transaction open (and aborted).
  if (!st.ok() && PQtransactionStatus(pg_) != PQTRANS_IDLE) (void)Exec("ROLLBACK");
  return st;
}

core::Status Conn::commit() {
  auto tag = command("COMMIT");
  if (!tag.ok()) {
    (void)Exec("ROLLBACK");
    return tag.status();
  }
  // COMMIT of a transaction that an error aborted succeeds as a ROLLBACK.
  if (*tag != "COMMIT") {
    return core::Errorf("sql: transaction rolled back after an earlier error");
  }
  return core::OkStatus();
}

void Conn::rollback() { (void)Exec("ROLLBACK"); }

bool Conn::reusable() const {
  return PQstatus(pg_) == CONNECTION_OK && PQtransactionStatus(pg_) == PQTRANS_IDLE;
}

bool Conn::alive() {
  if (PQstatus(pg_) != CONNECTION_OK) return false;
  // An idle connection is seldom sent anything but the server's last words
  // before it closes the stream; libpq notices the end only when it reads
  // it, after those words, so read while there is something to read.
  pollfd p{PQsocket(pg_), POLLIN, 0};
  for (int i = 0; i < 4 && ::poll(&p, 1, 0) > 0; i++) {
    if (!PQconsumeInput(pg_)) break;
  }
  return PQstatus(pg_) == CONNECTION_OK;
}

std::unique_ptr<sql::Pool> NewPool(std::string uri, int max) {
  return std::make_unique<sql::Pool>(
      [uri = std::move(uri)]() -> core::Result<std::unique_ptr<sql::Conn>> {
        auto c = Conn::Open(uri);
        if (!c.ok()) return c.status();
        return std::unique_ptr<sql::Conn>(std::move(*c));
      },
      max);
}

}  // namespace store::pg
