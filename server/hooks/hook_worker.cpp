#include "server/hooks/hook_worker.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/export/export.h"
#include "server/hooks/hook_secret.h"
#include "server/hooks/http_post.h"
#include "text/clock.h"

struct HookWorker {
    HookWorkerOptions options;
    Store* store = nullptr;
    std::mutex lock;
    std::condition_variable wake;
    std::atomic<int> stopping{0};
    std::thread thread;
    // The key, read by the worker's thread when a sealed secret is first
    // met, before any post of that batch starts; only read after that.
    int haveKey = 0;
    HookKey key;
    std::string keyError;
};

namespace {

// Outbox rows taken at once; each is leased for longer than a post can
// last, so that another instance leaves it alone meanwhile, and one whose
// instance died is taken again when the lease ends.
const size_t kBatch = 32;
const int64_t kLeaseMs = 60 * 1000;

int64_t FromEnvironment(const char* name, int64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return end != text && *end == '\0' && value > 0 ? value : fallback;
}

// The secret to sign with: empty for a hook without one; 0 when it is sealed
// but cannot be opened (then nothing is sent unsigned).
int SecretOf(HookWorker* worker, const HookDelivery& delivery, std::string* secret, std::string* error) {
    secret->clear();
    if (delivery.sealedSecret.empty()) return 1;
    if (!worker->haveKey) {
        *error = worker->keyError;
        return 0;
    }
    if (!OpenHookSecret(worker->key, delivery.sealedSecret, secret)) {
        *error = "the hook's secret cannot be opened with the key " + worker->options.keyPath;
        return 0;
    }
    return 1;
}

// Posts one event; 1 when the receiver took it (2xx). 0 with why otherwise.
int Post(HookWorker* worker, const HookDelivery& delivery, std::string* error) {
    std::string secret;
    if (!SecretOf(worker, delivery, &secret, error)) return 0;
    HttpPostRequest request;
    request.url = delivery.url;
    request.body = EventJson(delivery.event);
    request.connectTimeoutMs = worker->options.connectTimeoutMs;
    request.totalTimeoutMs = worker->options.totalTimeoutMs;
    request.abandon = &worker->stopping;
    request.headers.push_back({"Content-Type", "application/json"});
    request.headers.push_back({"X-Vestrel-Event-Id", std::to_string(delivery.event.id)});
    if (!secret.empty()) request.headers.push_back({"X-Vestrel-Signature", HookSignature(secret, request.body)});
    sodium_memzero(&secret[0], secret.size());
    long status = 0;
    if (!HttpPost(request, &status, error)) return 0;
    if (status >= 200 && status < 300) return 1;
    *error = "HTTP status " + std::to_string(status);
    return 0;
}

// What becomes of a delivery after its attempt (`attempted` 0: none made).
HookOutcome Decide(HookWorker* worker, const HookDelivery& delivery, int attempted, int posted,
                   const std::string& why) {
    HookOutcome outcome;
    outcome.hookId = delivery.hookId;
    outcome.eventId = delivery.eventId;
    outcome.atMs = WallClockMs();
    outcome.attempts = delivery.attempts + 1;
    outcome.error = why;
    if (posted) {
        outcome.result = kHookDelivered;
    } else if (!attempted || worker->stopping.load()) {
        // Not tried, or cut short by the stop: not the receiver's fault,
        // again at once (after the restart).
        outcome.result = kHookReleased;
        outcome.attempts = delivery.attempts;
        outcome.nextAttemptMs = outcome.atMs;
    } else {
        const int64_t delay =
            HookRetryDelayMs(worker->options, outcome.attempts, randombytes_uniform(1u << 30) / double(1u << 30));
        outcome.nextAttemptMs = outcome.atMs + delay;
        outcome.result =
            outcome.nextAttemptMs > delivery.event.atMs + worker->options.giveUpMs ? kHookDropped : kHookRetry;
    }
    return outcome;
}

void Record(HookWorker* worker, const HookDelivery& delivery, const HookOutcome& outcome) {
    if (outcome.result == kHookDropped) {
        std::fprintf(stderr, "vestrel-server: hook %lld: dropped event %lld after %d attempts over %lld hours: %s\n",
                     static_cast<long long>(delivery.hookId), static_cast<long long>(delivery.eventId),
                     outcome.attempts, static_cast<long long>(worker->options.giveUpMs / 3600000),
                     outcome.error.c_str());
    }
    std::string error;
    // Not recorded: the lease runs out and the event is posted again, which
    // at least once allows.
    if (!FinishHookDelivery(worker->store, outcome, &error))
        std::fprintf(stderr, "vestrel-server: hook %lld: recording a delivery: %s\n",
                     static_cast<long long>(delivery.hookId), error.c_str());
}

// One hook's share of a batch, in order. No post starts later than half the
// lease after the first, so every one ends (10 s at most) within its lease;
// the rest are given back for the next look.
void DeliverToOneHook(HookWorker* worker, const std::vector<const HookDelivery*>& deliveries) {
    const int64_t startMs = MonotonicMs();
    for (const HookDelivery* delivery : deliveries) {
        const int attempted = !worker->stopping.load() && MonotonicMs() - startMs <= kLeaseMs / 2;
        std::string why;
        const int posted = attempted && Post(worker, *delivery, &why);
        Record(worker, *delivery, Decide(worker, *delivery, attempted, posted, why));
    }
}

// One look at the outbox: every due event posted once, each hook's in a
// thread of its own, so a slow or dead receiver holds up only its own
// events. 1 when there may be more due at once (a full batch).
int DeliverDue(HookWorker* worker, int* failing) {
    std::vector<HookDelivery> due;
    std::string error;
    const int64_t nowMs = WallClockMs();
    if (!TakeHookDeliveries(worker->store, nowMs, nowMs + kLeaseMs, kBatch, &due, &error)) {
        if (!*failing) std::fprintf(stderr, "vestrel-server: reading the hooks' outbox: %s\n", error.c_str());
        *failing = 1;
        return 0;
    }
    *failing = 0;
    std::map<int64_t, std::vector<const HookDelivery*>> byHook;
    int sealed = 0;
    for (const HookDelivery& delivery : due) {
        byHook[delivery.hookId].push_back(&delivery);
        sealed |= !delivery.sealedSecret.empty();
    }
    if (sealed && !worker->haveKey) {
        worker->haveKey = LoadHookKey(worker->options.keyPath, 0, &worker->key, &worker->keyError);
    }
    std::vector<std::thread> threads;
    for (auto& entry : byHook) {
        if (threads.size() + 1 == byHook.size()) {
            DeliverToOneHook(worker, entry.second);  // the last on this thread
        } else {
            threads.emplace_back(DeliverToOneHook, worker, std::cref(entry.second));
        }
    }
    for (std::thread& thread : threads) thread.join();
    return due.size() == kBatch;
}

void RunWorker(HookWorker* worker) {
    int failing = 0;
    while (!worker->stopping.load()) {
        if (DeliverDue(worker, &failing)) continue;
        std::unique_lock<std::mutex> hold(worker->lock);
        worker->wake.wait_for(hold, std::chrono::milliseconds(worker->options.pollMs),
                              [worker] { return worker->stopping.load() != 0; });
    }
}

}  // namespace

HookWorkerOptions HookWorkerOptionsFromEnvironment(const StoreLocation& store, const std::string& keyPath) {
    HookWorkerOptions options;
    options.store = store;
    options.keyPath = keyPath;
    options.retryFirstMs = FromEnvironment("VESTREL_SERVER_HOOK_RETRY_MS", options.retryFirstMs);
    options.retryMaxMs = FromEnvironment("VESTREL_SERVER_HOOK_RETRY_MAX_MS", options.retryMaxMs);
    options.giveUpMs = FromEnvironment("VESTREL_SERVER_HOOK_GIVE_UP_MS", options.giveUpMs);
    options.pollMs = FromEnvironment("VESTREL_SERVER_HOOK_POLL_MS", options.pollMs);
    return options;
}

int64_t HookRetryDelayMs(const HookWorkerOptions& options, int attempts, double random) {
    int64_t delay = options.retryFirstMs;
    for (int i = 1; i < attempts && delay < options.retryMaxMs; ++i) delay *= 2;
    delay = std::min(delay, options.retryMaxMs);
    return delay - static_cast<int64_t>(delay * 0.25 * random);
}

HookWorker* StartHookWorker(const HookWorkerOptions& options, std::string* error) {
    if (!StartHttpPost()) {
        if (error) *error = "cannot start libcurl";
        return nullptr;
    }
    Store* store = OpenStore(options.store, 0, error);
    if (store == nullptr) return nullptr;
    HookWorker* worker = new HookWorker;
    worker->options = options;
    worker->store = store;
    worker->thread = std::thread(RunWorker, worker);
    return worker;
}

void StopHookWorker(HookWorker* worker) {
    if (worker == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(worker->lock);
        worker->stopping = 1;
    }
    worker->wake.notify_one();
    worker->thread.join();
    CloseStore(worker->store);
    sodium_memzero(worker->key.bytes, sizeof worker->key.bytes);
    delete worker;
}
