/*
 * Runs libcurl transfers for other threads on one detached thread that owns the multi handle.
 * Callers only append to three mutex-guarded queues (new transfers, ids to abandon, shares to
 * retire) and wake the poll. The loop swaps the queues out, starts and stops transfers, lets curl
 * work, then hands results to the transfers' finished methods. An id ties the pieces together: it
 * is the key of the running map and the private pointer of the easy handle.
 */
#include "libs/reqwest/http_driver.h"

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "task/settings.h"

namespace qx {

HttpTransfer::~HttpTransfer() {
  if (easy_) api_.easy_cleanup(easy_);
}

struct HttpDriver::State {
  const CurlApi& api;
  CURLM* multi = nullptr;
  std::mutex mutex;  // guards the three queues
  std::vector<std::pair<uint64_t, std::unique_ptr<HttpTransfer>>> incoming;
  std::vector<uint64_t> abandoned;
  std::vector<CURLSH*> retired;
  // Counting starts at 1, so 0 never names a transfer.
  uint64_t next_id = 1;
  // Driver thread only.
  std::unordered_map<uint64_t, std::unique_ptr<HttpTransfer>> running;

  explicit State(const CurlApi& a) : api(a) {}

  // A transfer that cannot be started still gets its finished call, here and at once, so its
  // waiter is not left hanging; it is destroyed on return.
  void start(uint64_t id, std::unique_ptr<HttpTransfer> t) {
    CURL* easy = t->easy();
    if (!easy) {
      t->finished(CURLE_OUT_OF_MEMORY, "");
      return;
    }
    api.easy_setopt(easy, CURLOPT_ERRORBUFFER, t->error_buffer_);
    api.easy_setopt(easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(static_cast<uintptr_t>(id)));
    if (t->share) api.easy_setopt(easy, CURLOPT_SHARE, t->share);
    if (CURLMcode rc = api.multi_add_handle(multi, easy); rc != CURLM_OK) {
      t->finished(CURLE_FAILED_INIT, "the transfer could not be started");
      return;
    }
    running.emplace(id, std::move(t));
  }

  void stop(uint64_t id) {
    auto it = running.find(id);
    if (it == running.end()) return;
    // The handle has to leave the multi handle before the erase, because destroying the transfer
    // cleans the easy handle up.
    api.multi_remove_handle(multi, it->second->easy());
    running.erase(it);
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = api.multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* tag = nullptr;
      api.easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &tag);
      const auto id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(tag));
      const CURLcode code = msg->data.result;
      auto it = running.find(id);
      api.multi_remove_handle(multi, msg->easy_handle);  // invalidates msg
      if (it == running.end()) continue;
      // Out of the map before the call, so an abandon handled later for this id finds nothing; the
      // transfer is destroyed when this pass of the loop ends.
      std::unique_ptr<HttpTransfer> t = std::move(it->second);
      running.erase(it);
      t->finished(code, t->error_buffer_);
    }
  }

  [[noreturn]] void run() {
    set_current_thread_name("qx-http");
    std::vector<std::pair<uint64_t, std::unique_ptr<HttpTransfer>>> starts;
    std::vector<uint64_t> stops;
    std::vector<CURLSH*> shares;
    for (;;) {
      {
        // Only the swap is locked: callbacks run by the later steps may call abandon, which takes
        // this same mutex.
        std::lock_guard lock(mutex);
        starts.swap(incoming);
        stops.swap(abandoned);
        shares.swap(retired);
      }
      // Starts go before stops: a transfer submitted and abandoned within one round must be in the
      // map when its stop is handled, or it would run on unwanted.
      for (auto& [id, t] : starts) start(id, std::move(t));
      starts.clear();
      for (uint64_t id : stops) stop(id);
      stops.clear();
      int still_running = 0;
      api.multi_perform(multi, &still_running);
      collect_finished();
      // A share still attached to a transfer refuses the clean-up; it is kept
      // until a later round finds it free.
      for (CURLSH* s : shares)
        if (api.share_cleanup(s) == CURLSHE_IN_USE) retire_later(s);
      shares.clear();
      // A submit, abandon or retire wakes this early; otherwise the 1000 ms limit brings the loop
      // round to try kept shares again.
      api.multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  void retire_later(CURLSH* s) {
    std::lock_guard lock(mutex);
    retired.push_back(s);
  }
};

Result<HttpDriver*> HttpDriver::get() {
  static const Result<HttpDriver*> driver = []() -> Result<HttpDriver*> {
    QX_TRY(api, curl_api());
    // Lives as long as the process: the thread never ends.
    auto* state = new State(*api);
    state->multi = api->multi_init();
    if (!state->multi) return err(std::string("the HTTP client could not start: curl_multi_init failed"));
    try {
      std::thread([state] { state->run(); }).detach();
    } catch (const std::system_error& e) {
      return err(std::string("the HTTP client thread could not start: ") + e.what());
    }
    return new HttpDriver(*api, state);
  }();
  return driver;
}

uint64_t HttpDriver::submit(std::unique_ptr<HttpTransfer> transfer) {
  uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->incoming.emplace_back(id, std::move(transfer));
  }
  api_.multi_wakeup(state_->multi);
  return id;
}

void HttpDriver::abandon(uint64_t id) {
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned.push_back(id);
  }
  api_.multi_wakeup(state_->multi);
}

void HttpDriver::retire_share(CURLSH* share) {
  if (!share) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->retired.push_back(share);
  }
  api_.multi_wakeup(state_->multi);
}

}  // namespace qx
