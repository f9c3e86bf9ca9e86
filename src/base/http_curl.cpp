// The HTTP client on libcurl's multi interface: the exchange runs in the
// calling thread, and a cancelled context wakes the poll at once.
#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/http.h"
#include "base/strings.h"

namespace velmora::http {

const Error ErrTimeout("se agotó el tiempo de espera");

namespace {

// Idle connection slots kept per client; more may exist while busy.
constexpr size_t kIdleSlots = 4;
constexpr long kMaxRedirects = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string processGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// One multi handle with its easy handle: the multi handle keeps the open
// connections between exchanges.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// What one exchange collects from curl's callbacks.
struct Transfer {
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  bool stoppedAtLimit = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  size_t limit = status >= 200 && status <= 299 ? t->req->maxBody : t->req->maxErrorBody;
  size_t room = limit > t->resp.body.size() ? limit - t->resp.body.size() : 0;
  if (len > room) {
    t->resp.body.append(data, room);
    t->resp.truncated = true;
    t->stoppedAtLimit = true;
    return 0;  // ends the transfer: the rest is not wanted
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new answer (after a redirect or a 100 Continue)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

bool hasHeader(const Request& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (equalFold(k, name)) return true;
  return false;
}

}  // namespace

struct Client::Impl {
  Options opts;
  std::string caFile, caDir;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Slot>> idle;

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    return std::make_unique<Slot>();
  }
  void give(std::unique_ptr<Slot> s) {
    std::lock_guard l(mu);
    if (idle.size() < kIdleSlots) idle.push_back(std::move(s));
  }

  void configure(CURL* easy, const Request& req, Transfer& t, HeaderList& headers, char* errbuf) const;
  Result<Response> perform(const Context& ctx, Slot& slot, const Request& req) const;
};

void Client::Impl::configure(CURL* easy, const Request& req, Transfer& t, HeaderList& headers, char* errbuf) const {
  curl_easy_reset(easy);  // keeps the connection, DNS and session caches
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  bool https = hasPrefixFold(req.url, "https://");
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (opts.followRedirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  }
  if (opts.timeout > Duration::zero())
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(opts.timeout).count()));
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile.c_str());
  }
  if (!caDir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, caDir.c_str());
  }
  // An empty proxy turns off curl's own reading of the environment.
  std::string proxy = proxyFor(req.url, opts.getenv);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (share) curl_easy_setopt(easy, CURLOPT_SHARE, share);

  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // curl reads the body in place: it must outlive the exchange.
    const char* data = req.body ? req.body->data() : "";
    size_t size = req.body ? req.body->size() : 0;
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!hasHeader(req, "Content-Type")) headers.add("Content-Type:");  // curl's form default
  }
  for (const auto& [k, v] : req.headers) headers.add(k + ": " + v);
  headers.add("Expect:");  // no 100-continue round trip
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
}

Result<Response> Client::Impl::perform(const Context& ctx, Slot& slot, const Request& req) const {
  Transfer t;
  t.req = &req;
  t.easy = slot.easy;
  HeaderList headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  configure(slot.easy, req, t, headers, errbuf);

  if (curl_multi_add_handle(slot.multi, slot.easy) != CURLM_OK)
    return fail(errorf("%s %s: no se pudo preparar la conexión", req.method, req.url));
  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    auto reg = ctx.onCancel([m = slot.multi] { curl_multi_wakeup(m); });
    while (!ctx.done()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        finished = true;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          code = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    }
  }  // no wake-up reaches the slot after this point
  curl_multi_remove_handle(slot.multi, slot.easy);

  if (!finished) {
    Error cause = ctx.cause();
    std::vector<Error> wrapped{ctx.err()};
    if (cause && !cause.same(ctx.err())) wrapped.push_back(cause);
    return fail(Error::wrap(format("%s %s: %s", req.method, req.url, cause.text()), wrapped));
  }
  if (code == CURLE_WRITE_ERROR && t.stoppedAtLimit) code = CURLE_OK;
  if (code == CURLE_OPERATION_TIMEDOUT)
    return fail(errorf("%s %s: %w (%v)", req.method, req.url, ErrTimeout, opts.timeout));
  if (code != CURLE_OK) {
    std::string_view detail = trimRight(errbuf[0] ? std::string_view(errbuf) : curl_easy_strerror(code), "\n ");
    return fail(errorf("%s %s: %s", req.method, req.url, detail));
  }
  long status = 0;
  curl_easy_getinfo(slot.easy, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

Client::Client(Options opts) : impl_(std::make_unique<Impl>()) {
  globalInit();
  if (!opts.getenv) opts.getenv = processGetenv;
  impl_->opts = std::move(opts);
  impl_->caFile = impl_->opts.getenv("SSL_CERT_FILE");
  impl_->caDir = impl_->opts.getenv("SSL_CERT_DIR");
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(
        impl_->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Impl*>(user)->shareLocks[data].lock();
        });
    curl_share_setopt(
        impl_->share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->shareLocks[data].unlock(); });
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  impl_->idle.clear();  // the easy handles use the share: release them first
  if (impl_->share) curl_share_cleanup(impl_->share);
}

Duration Client::timeout() const { return impl_->opts.timeout; }

Result<Response> Client::send(const Context& ctx, const Request& req) const {
  if (ctx.done()) {
    Error cause = ctx.cause();
    return fail(Error::wrap(format("%s %s: %s", req.method, req.url, cause.text()), {ctx.err(), cause}));
  }
  auto slot = impl_->take();
  if (!slot->multi || !slot->easy) return fail(errorf("%s %s: no se pudo preparar la conexión", req.method, req.url));
  auto resp = impl_->perform(ctx, *slot, req);
  impl_->give(std::move(slot));
  return resp;
}

}  // namespace velmora::http
