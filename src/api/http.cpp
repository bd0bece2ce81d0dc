// Requests run on one curl multi handle driven by a thread of its own: the Asio workers only
// hand a request over and are resumed with its outcome, so a slow portal never holds a worker,
// and every request shares the multi handle's connection cache (HTTP/1.1 keep-alive). A
// dedicated thread keeps curl's socket callbacks out of the io_context, which is simpler to get
// right than driving curl's sockets from Asio and costs one sleeping thread per client.
#include "api/http.hpp"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include "error/app_error.hpp"
#include "util/async_lock.hpp"
#include "util/web_url.hpp"

namespace quorvel::api {
namespace {

constexpr long kTimeoutMs = 20'000;
constexpr const char* kUserAgent = "QuorvelDesktop/0.1.0";
// The portal's records are small; a reply body beyond this is a failure, not kept in memory.
constexpr std::size_t kBodyLimit = std::size_t{8} << 20;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a finished transfer leaves its outcome for the waiting coroutine.
struct Outcome {
  std::exception_ptr error;
  HttpResponse resp;
};

struct Transfer {
  // Boost 1.81's any_completion_handler recurses without end when move-assigned, so the
  // resumption is only ever move-constructed.
  Transfer(HttpRequest r, std::shared_ptr<Outcome> o, detail::Resume&& res)
      : req(std::move(r)), out(std::move(o)), resume(std::move(res)) {
    resp.url = req.url;
  }

  HttpRequest req;
  std::shared_ptr<Outcome> out;
  detail::Resume resume;  // resumes the waiting coroutine on its own executor
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpResponse resp;

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
    if (easy) curl_easy_cleanup(easy);
  }
  void complete(std::exception_ptr e) {
    out->error = e;
    out->resp = std::move(resp);
    std::move(resume)();
  }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * n;
  if (bytes > kBodyLimit - t->resp.body.size()) {
    std::string().swap(t->resp.body);
    return CURL_WRITEFUNC_ERROR;  // ends the transfer: the rest is never read
  }
  t->resp.body.append(data, bytes);
  return bytes;
}

}  // namespace

std::string failure_text(std::string_view what, std::string_view url) {
  return std::string(what) + " for url (" + std::string(url) + ")";
}

std::string roots_from(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".crt" && it->is_regular_file(ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) continue;
    out += text;
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

struct HttpClient::Engine {
  CURLM* multi = nullptr;
  // The only authorities trusted; handed to curl without a copy, so it outlives every transfer.
  const std::string roots;
  std::mutex m;
  std::deque<std::unique_ptr<Transfer>> incoming;
  std::atomic<bool> stopping{false};
  std::vector<Transfer*> active;  // engine thread only
  std::thread thread;

  explicit Engine(std::string r) : roots(std::move(r)) {
    global_init();
    multi = curl_multi_init();
    if (!multi) {
      std::fputs("http client\n", stderr);
      std::abort();
    }
    thread = std::thread([this] { run(); });
  }
  ~Engine() {
    stopping = true;
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lk(m);
      incoming.push_back(std::move(t));
    }
    curl_multi_wakeup(multi);
  }

  // Configures the easy handle; false when the request cannot be built.
  bool setup(Transfer& t) const {
    t.easy = curl_easy_init();
    if (!t.easy) return false;
    CURL* e = t.easy;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, t.req.url.c_str()) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // The portal's API never redirects: a 3xx is answered like any other status, so no
    // body or bearer token ever goes to an address other than the one asked for.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // A declared length beyond the bound fails before any of the body is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kBodyLimit));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // No bundle file or folder of the system's: the roots above and nothing else.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    ok = ok && curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    t.headers = curl_slist_append(t.headers, "Accept: */*");
    if (t.req.bearer) t.headers = curl_slist_append(t.headers, ("Authorization: Bearer " + *t.req.bearer).c_str());
    if (t.req.json_body) {
      t.headers = curl_slist_append(t.headers, "Content-Type: application/json");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.req.json_body->size()));
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, t.req.json_body->c_str());
      if (t.req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.req.method.c_str());
    } else if (t.req.method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
      // curl would label the empty body as a form; there is no body to label.
      t.headers = curl_slist_append(t.headers, "Content-Type:");
    } else if (t.req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t.req.method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.req.method.c_str());
    }
    // No "Expect: 100-continue" round trip for the small bodies we send.
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return ok;
  }

  static void finish(std::unique_ptr<Transfer> t, CURLcode rc) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->resp.status = status;
    const std::string& url = t->req.url;
    if (rc == CURLE_OK) {
      t->complete(nullptr);
      return;
    }
    if (status != 0 && (rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_RECV_ERROR ||
                        rc == CURLE_PARTIAL_FILE || rc == CURLE_WRITE_ERROR ||
                        rc == CURLE_FILESIZE_EXCEEDED ||
                        rc == CURLE_BAD_CONTENT_ENCODING || rc == CURLE_HTTP2_STREAM)) {
      // The head arrived; the body did not.
      std::string().swap(t->resp.body);
      t->resp.body_error = failure_text("request or response body error", url);
      t->complete(nullptr);
      return;
    }
    t->complete(std::make_exception_ptr(AppError::http(failure_text("error sending request", url))));
  }

  void run() {
    while (!stopping) {
      std::deque<std::unique_ptr<Transfer>> batch;
      {
        std::lock_guard lk(m);
        batch.swap(incoming);
      }
      for (auto& t : batch) {
        if (!setup(*t)) {
          std::string url = t->req.url;
          t->complete(std::make_exception_ptr(AppError::http(failure_text("builder error", url))));
          continue;
        }
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          std::string url = t->req.url;
          t->complete(std::make_exception_ptr(AppError::http(failure_text("builder error", url))));
          continue;
        }
        active.push_back(t.release());  // owned through CURLOPT_PRIVATE until done
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
        CURLcode rc = msg->data.result;
        curl_multi_remove_handle(multi, msg->easy_handle);
        std::erase(active, raw);
        finish(std::unique_ptr<Transfer>(raw), rc);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Shutting down: whatever is still under way fails as not sent.
    std::deque<std::unique_ptr<Transfer>> left;
    {
      std::lock_guard lk(m);
      left.swap(incoming);
    }
    for (Transfer* raw : active) {
      curl_multi_remove_handle(multi, raw->easy);
      left.emplace_back(raw);
    }
    active.clear();
    for (auto& t : left) {
      std::string url = t->req.url;
      t->complete(std::make_exception_ptr(AppError::http(failure_text("error sending request", url))));
    }
  }
};

HttpClient::HttpClient() : HttpClient([] {
  static const std::string mozilla = roots_from(kMozillaRoots);
  return mozilla;
}()) {}
HttpClient::HttpClient(std::string roots_pem) : engine_(std::make_shared<Engine>(std::move(roots_pem))) {}
HttpClient::~HttpClient() = default;

std::string request_url(std::string_view url) {
  auto parsed = web_url::parse(url);
  return parsed ? web_url::serialize(*parsed) : std::string(url);
}

awaitable<HttpResponse> HttpClient::send(HttpRequest req) {
  req.url = request_url(req.url);
  auto out = std::make_shared<Outcome>();
  Engine* engine = engine_.get();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [engine, &req, &out](auto handler) {
        engine->submit(std::make_unique<Transfer>(std::move(req), out, detail::Resume::from(std::move(handler))));
      },
      asio::use_awaitable);
  if (out->error) std::rethrow_exception(out->error);
  co_return std::move(out->resp);
}

}  // namespace quorvel::api
