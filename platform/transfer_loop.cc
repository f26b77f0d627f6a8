// The loop's thread steps every exchange (platform/http_exchange.h) through
// one multi handle. Each pass takes what other threads handed in (new
// exchanges, finished lookups), ends what must stop, starts what may start,
// lets libcurl move the bytes, reports what ended, and waits.
//
// Who may start: exchanges wait in a queue per host, in submission order,
// and the hosts whose first exchange may start (the host has a turn left)
// are kept ordered by that exchange's number, so that the next to start is
// found without looking at the ones that may not. A host whose first
// exchange needs a lookup that cannot start yet moves aside until a lookup
// can start. An exchange that follows a redirect keeps its place among the
// running ones and waits only for a turn at its next host.
#include "platform/transfer_loop.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/curl_handles.h"
#include "platform/http_exchange.h"

namespace lirabel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// With nothing started and nothing waiting, only a wake-up ends the wait;
// this is merely the longest single wait libcurl takes.
constexpr int kIdleWaitMs = std::numeric_limits<int>::max();
// What the thread is called in /proc and in a debugger (at most 15 bytes).
constexpr char kThreadName[] = "transfer-loop";

struct Submission {
  HttpTransportRequest request;
  TransferDone done;
};

struct FinishedLookup {
  std::string host;
  HostLookup found;
};

}  // namespace

// What other threads hand to the loop's thread.
struct TransferLoop::Inbox {
  std::mutex mutex;
  // Woken at every hand-over; null once the loop's thread no longer waits
  // on it. Guarded by mutex, as is the rest.
  CURLM* multi = nullptr;
  bool stopping = false;
  std::vector<Submission> submitted;
  std::vector<FinishedLookup> lookups;

  // Under mutex. A wake-up that fails finds one already pending, which is
  // as good.
  void wake() {
    if (multi != nullptr) (void)curl_multi_wakeup(multi);
  }
};

// Everything the loop's thread keeps. Only that thread touches it, and the
// destructor's thread once it has joined.
class TransferLoop::Engine {
 public:
  Engine(const TransferLoopSettings& settings, std::shared_ptr<Inbox> inbox)
      : multi_(curlReady() ? curl_multi_init() : nullptr),
        maxInFlight_(std::max(settings.maxInFlight, 1)),
        maxPerHost_(std::max(settings.maxPerHost, 1)),
        lookupCacheTime_(settings.lookupCacheTime),
        startLookup_(settings.startLookup),
        inbox_(std::move(inbox)) {
    // Idle connections kept for reuse: no more than could run at once.
    if (!multi_ ||
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS,
                          static_cast<long>(maxInFlight_)) != CURLM_OK) {
      throw std::runtime_error("libcurl cannot make a multi handle");
    }
    const std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->multi = multi_.get();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The thread's whole life.
  void run() {
    for (;;) {
      try {
        if (!pass()) break;
      } catch (...) {
        // Out of memory in the bookkeeping: what was running or waiting
        // ends, reported as cancelled, rather than never reported; the loop
        // goes on with what comes next.
        abandonAll();
        deliver();
      }
    }
    finishAll();
  }

  // Ends every exchange not yet reported as cancelled and reports it,
  // until nothing is left (a callback may submit more).
  void finishAll() {
    {
      const std::lock_guard<std::mutex> lock(inbox_->mutex);
      inbox_->multi = nullptr;
    }
    for (;;) {
      std::vector<Submission> submitted;
      {
        const std::lock_guard<std::mutex> lock(inbox_->mutex);
        submitted.swap(inbox_->submitted);
        inbox_->lookups.clear();
      }
      for (Submission& submission : submitted) {
        JobPtr job = makeJob(std::move(submission));
        job->exchange.abandon();
        finished_.push_back(std::move(job));
      }
      abandonAll();
      if (finished_.empty()) return;
      deliver();
    }
  }

 private:
  struct Job {
    Job(Submission submission, CURLM* multi, std::uint64_t number)
        : request(std::move(submission.request)),
          done(std::move(submission.done)),
          exchange(request, multi),
          number(number) {}
    HttpTransportRequest request;
    TransferDone done;
    Exchange exchange;  // points into request
    std::uint64_t number;
    // The host whose turn the current hop takes.
    std::optional<std::string> turnAt;
  };
  using JobPtr = std::unique_ptr<Job>;

  // Where a host with exchanges waiting stands.
  enum class Place { kNone, kReady, kAside };
  struct HostLine {
    std::deque<JobPtr> queued;
    int running = 0;  // hops started and not ended
    Place place = Place::kNone;
    std::uint64_t placedAs = 0;  // the number it is filed under
  };
  using HostOrder = std::set<std::pair<std::uint64_t, std::string>>;

  struct CachedName {
    std::vector<std::string> addresses;
    Clock::time_point until;
  };

  JobPtr makeJob(Submission submission) {
    return std::make_unique<Job>(std::move(submission), multi_.get(),
                                 nextNumber_++);
  }

  // One turn of the loop; false once the destructor has asked it to stop.
  bool pass() {
    if (!takeInbox()) return false;
    const Clock::time_point now = Clock::now();
    pruneCache(now);
    checkStarted(now);
    checkQueued(now);
    schedule(now);
    perform();
    // What ended in perform left turns free.
    schedule(Clock::now());
    deliver();
    wait();
    return true;
  }

  // Ends every exchange, started or waiting, as cancelled, ready to be
  // reported.
  void abandonAll() {
    for (auto& [key, line] : hosts_) {
      for (JobPtr& job : line.queued) {
        if (!job) continue;
        job->exchange.abandon();
        finished_.push_back(std::move(job));
      }
    }
    for (auto& [job, owned] : started_) {
      if (!owned) continue;
      owned->exchange.abandon();
      finished_.push_back(std::move(owned));
    }
    hosts_.clear();
    ready_.clear();
    aside_.clear();
    started_.clear();
    hopWaiters_.clear();
    transferring_.clear();
    lookups_.clear();
    queuedCount_ = 0;
  }

  // False once the destructor has asked the loop to stop.
  bool takeInbox() {
    std::vector<Submission> submitted;
    std::vector<FinishedLookup> lookups;
    bool stopping = false;
    {
      const std::lock_guard<std::mutex> lock(inbox_->mutex);
      submitted.swap(inbox_->submitted);
      lookups.swap(inbox_->lookups);
      stopping = inbox_->stopping;
    }
    const Clock::time_point now = Clock::now();
    for (FinishedLookup& lookup : lookups) lookupEnded(lookup, now);
    for (Submission& submission : submitted) enqueue(std::move(submission));
    return !stopping;
  }

  void enqueue(Submission submission) {
    JobPtr job = makeJob(std::move(submission));
    if (job->exchange.step() == ExchangeStep::kDone) {
      finished_.push_back(std::move(job));  // refused up front
      return;
    }
    const std::string key = job->exchange.hopOrigin();
    hosts_[key].queued.push_back(std::move(job));
    ++queuedCount_;
    refile(key);
  }

  // Files the host where it belongs after its queue or its count changed,
  // and forgets it once nothing of it is left.
  void refile(const std::string& key) {
    const auto found = hosts_.find(key);
    if (found == hosts_.end()) return;
    HostLine& line = found->second;
    const bool mayStart = !line.queued.empty() && line.running < maxPerHost_;
    const std::uint64_t first = mayStart ? line.queued.front()->number : 0;
    if (line.place != Place::kNone && (!mayStart || line.placedAs != first)) {
      (line.place == Place::kReady ? ready_ : aside_)
          .erase({line.placedAs, key});
      line.place = Place::kNone;
    }
    if (mayStart && line.place == Place::kNone) {
      ready_.insert({first, key});
      line.place = Place::kReady;
      line.placedAs = first;
    }
    if (line.queued.empty() && line.running == 0) hosts_.erase(found);
  }

  void setAside(const std::string& key) {
    HostLine& line = hosts_.at(key);
    ready_.erase({line.placedAs, key});
    aside_.insert({line.placedAs, key});
    line.place = Place::kAside;
  }

  // --- Host names. ---

  // Expired names go at the start of each pass, so that a name the pass
  // found known stays known to its end.
  const CachedName* cachedName(const std::string& host) const {
    const auto found = cache_.find(host);
    return found == cache_.end() ? nullptr : &found->second;
  }

  void pruneCache(Clock::time_point now) {
    while (!cacheOrder_.empty() && cacheOrder_.front().first <= now) {
      const auto found = cache_.find(cacheOrder_.front().second);
      if (found != cache_.end() && found->second.until <= now) {
        cache_.erase(found);
      }
      cacheOrder_.pop_front();
    }
  }

  // True when the job's hop can start as far as its host name goes: none to
  // look up, known, being looked up, or a lookup of it just started.
  // lookupsFull turns true at the first lookup that cannot start, so that
  // no other is tried in the same pass.
  bool nameReady(const Job& job, bool& lookupsFull) {
    const std::optional<std::string>& host = job.exchange.lookupHost();
    if (!host || cachedName(*host) != nullptr || lookups_.contains(*host)) {
      return true;
    }
    if (lookupsFull) return false;
    std::weak_ptr<Inbox> inbox = inbox_;
    const bool started =
        startLookup_ &&
        startLookup_(*host, [inbox, name = *host](HostLookup found) {
          // The loop may be gone; then nobody waits for the answer.
          const std::shared_ptr<Inbox> alive = inbox.lock();
          if (!alive) return;
          const std::lock_guard<std::mutex> lock(alive->mutex);
          if (alive->multi == nullptr) return;
          alive->lookups.push_back({name, std::move(found)});
          alive->wake();
        });
    if (!started) {
      lookupsFull = true;
      return false;
    }
    lookups_.try_emplace(*host);
    return true;
  }

  void lookupEnded(FinishedLookup& lookup, Clock::time_point now) {
    if (lookup.found.outcome == LookupOutcome::kFound &&
        lookupCacheTime_.count() > 0) {
      const Clock::time_point until = now + lookupCacheTime_;
      cache_[lookup.host] = CachedName{lookup.found.addresses, until};
      cacheOrder_.emplace_back(until, lookup.host);
    }
    const auto found = lookups_.find(lookup.host);
    if (found == lookups_.end()) return;
    const std::vector<Job*> waiting = std::move(found->second);
    lookups_.erase(found);
    for (Job* job : waiting) follow(*job, job->exchange.lookedUp(lookup.found));
  }

  void stopWaitingForName(Job& job) {
    const auto found = lookups_.find(*job.exchange.lookupHost());
    if (found == lookups_.end()) return;
    std::erase(found->second, &job);
  }

  // --- Starting and following. ---

  void schedule(Clock::time_point now) {
    bool lookupsFull = false;
    // Redirects first: they hold their place among the running already.
    for (std::size_t i = 0; i < hopWaiters_.size();) {
      Job& job = *hopWaiters_[i];
      const auto line = hosts_.find(job.exchange.hopOrigin());
      const bool turnFree =
          line == hosts_.end() || line->second.running < maxPerHost_;
      if (!turnFree || !nameReady(job, lookupsFull)) {
        ++i;
        continue;
      }
      hopWaiters_.erase(hopWaiters_.begin() + static_cast<std::ptrdiff_t>(i));
      startHop(job, now);
    }
    // Hosts set aside for a lookup come first once lookups can start again.
    while (!aside_.empty() && !lookupsFull &&
           static_cast<int>(started_.size()) < maxInFlight_) {
      const std::string key = aside_.begin()->second;
      if (!startFirst(key, now, lookupsFull)) break;
    }
    while (!ready_.empty() &&
           static_cast<int>(started_.size()) < maxInFlight_) {
      const std::string key = ready_.begin()->second;
      if (!startFirst(key, now, lookupsFull)) setAside(key);
    }
  }

  // Starts the first exchange waiting for the host; false when its lookup
  // cannot start yet.
  bool startFirst(const std::string& key, Clock::time_point now,
                  bool& lookupsFull) {
    HostLine& line = hosts_.at(key);
    Job& first = *line.queued.front();
    const bool cancelled = first.exchange.cancelRequested();
    if (!cancelled && !nameReady(first, lookupsFull)) return false;
    JobPtr job = std::move(line.queued.front());
    line.queued.pop_front();
    --queuedCount_;
    if (cancelled) {
      job->exchange.abandon();
      finished_.push_back(std::move(job));
      refile(key);
      return true;
    }
    Job& started = *job;
    started_.emplace(&started, std::move(job));
    startHop(started, now);
    refile(key);
    return true;
  }

  void startHop(Job& job, Clock::time_point now) {
    const std::string& key = job.exchange.hopOrigin();
    ++hosts_[key].running;
    job.turnAt = key;
    refile(key);
    follow(job, job.exchange.startHop(now));
  }

  // Gives up the turn the job's hop took at its host.
  void endTurn(Job& job) {
    if (!job.turnAt) return;
    const std::string key = std::move(*job.turnAt);
    job.turnAt.reset();
    --hosts_.at(key).running;
    refile(key);
  }

  // Puts the job where its step says.
  void follow(Job& job, ExchangeStep step) {
    switch (step) {
      case ExchangeStep::kLookUp: {
        const std::string& host = *job.exchange.lookupHost();
        if (const CachedName* known = cachedName(host)) {
          HostLookup found;
          found.outcome = LookupOutcome::kFound;
          found.addresses = known->addresses;
          follow(job, job.exchange.lookedUp(found));
        } else if (const auto pending = lookups_.find(host);
                   pending != lookups_.end()) {
          pending->second.push_back(&job);
        } else {
          // nameReady saw to a lookup; should none be found, the hop fails
          // as one that found no address.
          follow(job, job.exchange.lookedUp(HostLookup{}));
        }
        break;
      }
      case ExchangeStep::kTransfer:
        transferring_.emplace(job.exchange.easyHandle(), &job);
        break;
      case ExchangeStep::kStartHop:
        endTurn(job);
        hopWaiters_.push_back(&job);
        break;
      case ExchangeStep::kDone: {
        endTurn(job);
        const auto owned = started_.find(&job);
        finished_.push_back(std::move(owned->second));
        started_.erase(owned);
        break;
      }
    }
  }

  // --- Stopping. ---

  // Ends the started exchanges that must stop: cancel flags, limits, and
  // lookups past their deadline.
  void checkStarted(Clock::time_point now) {
    std::vector<Job*> jobs;
    jobs.reserve(started_.size());
    for (const auto& [job, owned] : started_) jobs.push_back(job);
    for (Job* job : jobs) {
      Exchange& exchange = job->exchange;
      switch (exchange.step()) {
        case ExchangeStep::kTransfer:
          if (exchange.mustStop(now)) {
            transferring_.erase(exchange.easyHandle());
            follow(*job, exchange.hopEnded(false));
          }
          break;
        case ExchangeStep::kLookUp: {
          HostLookup ended;
          if (exchange.mustStop(now)) {
            ended.outcome = LookupOutcome::kStopped;
          } else if (now >= exchange.lookupDeadline()) {
            ended.outcome = LookupOutcome::kTimedOut;
          } else {
            break;
          }
          stopWaitingForName(*job);
          follow(*job, exchange.lookedUp(ended));
          break;
        }
        case ExchangeStep::kStartHop:
          // Waiting for a turn is not a failure; only the flag ends it.
          if (exchange.cancelRequested()) {
            std::erase(hopWaiters_, job);
            follow(*job, exchange.abandon());
          }
          break;
        case ExchangeStep::kDone:
          break;
      }
    }
  }

  // Ends the waiting exchanges whose cancel flag is set; at most once per
  // kPollIntervalMs, however often the loop wakes.
  void checkQueued(Clock::time_point now) {
    if (queuedCount_ == 0 || now < nextQueueCheck_) return;
    nextQueueCheck_ = now + std::chrono::milliseconds(kPollIntervalMs);
    std::vector<std::string> changed;
    for (auto& [key, line] : hosts_) {
      const std::size_t before = line.queued.size();
      std::erase_if(line.queued, [this](JobPtr& job) {
        if (!job->exchange.cancelRequested()) return false;
        job->exchange.abandon();
        finished_.push_back(std::move(job));
        return true;
      });
      if (line.queued.size() != before) {
        queuedCount_ -= before - line.queued.size();
        changed.push_back(key);
      }
    }
    for (const std::string& key : changed) refile(key);
  }

  // --- libcurl. ---

  void perform() {
    if (transferring_.empty()) return;
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) {
      failTransfers();
      return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto found = transferring_.find(message->easy_handle);
      if (found == transferring_.end()) continue;
      Job& job = *found->second;
      const bool completed = message->data.result == CURLE_OK;
      transferring_.erase(found);
      follow(job, job.exchange.hopEnded(completed));
    }
  }

  // libcurl cannot go on with the hops it runs: they fail, as they would
  // on their own multi handle.
  void failTransfers() {
    const auto running = std::move(transferring_);
    transferring_.clear();
    for (const auto& [easy, job] : running) {
      follow(*job, job->exchange.hopEnded(false));
    }
  }

  void wait() {
    if (!finished_.empty()) return;
    const bool busy = !started_.empty() || queuedCount_ > 0;
    const int timeout = busy ? kPollIntervalMs : kIdleWaitMs;
    if (curl_multi_poll(multi_.get(), nullptr, 0, timeout, nullptr) !=
        CURLM_OK) {
      failTransfers();
      // Not a busy loop on a wait that keeps failing.
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollIntervalMs));
    }
  }

  // Calls the callbacks of the exchanges that ended. Each exchange lets go
  // of its request first, so the caller may free what the request pointed
  // to as soon as it hears.
  void deliver() {
    std::vector<JobPtr> ended;
    ended.swap(finished_);
    for (JobPtr& job : ended) {
      HttpTransportResult result = job->exchange.takeResult();
      TransferDone done = std::move(job->done);
      job.reset();
      if (!done) continue;
      try {
        done(std::move(result));
      } catch (...) {
        // A callback's failure is its own; the other exchanges go on.
      }
    }
  }

  // Declared first, so that it goes last: every exchange leaves it first.
  CurlMulti multi_;
  const int maxInFlight_;
  const int maxPerHost_;
  const std::chrono::milliseconds lookupCacheTime_;
  const HostLookupStarter startLookup_;
  const std::shared_ptr<Inbox> inbox_;

  std::uint64_t nextNumber_ = 0;
  // Waiting exchanges, by host; hosts whose first may start, by its number.
  std::unordered_map<std::string, HostLine> hosts_;
  HostOrder ready_;
  HostOrder aside_;  // ... but that needs a lookup that could not start
  std::size_t queuedCount_ = 0;
  Clock::time_point nextQueueCheck_;

  // Started exchanges, each in one of the three below.
  std::unordered_map<Job*, JobPtr> started_;
  std::vector<Job*> hopWaiters_;  // a redirect waiting for a turn
  std::unordered_map<CURL*, Job*> transferring_;
  std::unordered_map<std::string, std::vector<Job*>> lookups_;  // by name

  std::unordered_map<std::string, CachedName> cache_;
  std::deque<std::pair<Clock::time_point, std::string>> cacheOrder_;

  std::vector<JobPtr> finished_;  // ended, not yet reported
};

TransferLoop::TransferLoop(TransferLoopSettings settings)
    : inbox_(std::make_shared<Inbox>()),
      engine_(std::make_unique<Engine>(settings, inbox_)),
      thread_([engine = engine_.get()] { engine->run(); }) {
  // Named before the constructor returns, so that whoever looks finds it.
  (void)pthread_setname_np(thread_.native_handle(), kThreadName);
}

TransferLoop::~TransferLoop() {
  {
    const std::lock_guard<std::mutex> lock(inbox_->mutex);
    inbox_->stopping = true;
    inbox_->wake();
  }
  thread_.join();
  // Whatever was submitted after the thread's last look.
  engine_->finishAll();
}

void TransferLoop::submit(HttpTransportRequest request, TransferDone done) {
  const std::lock_guard<std::mutex> lock(inbox_->mutex);
  inbox_->submitted.push_back({std::move(request), std::move(done)});
  inbox_->wake();
}

}  // namespace lirabel::platform
