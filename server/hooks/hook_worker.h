// The delivery of events to the webhooks, from the store's outbox: its own
// thread and its own store connection, so a slow or dead receiver holds up
// nothing but itself and reports never wait for it.
#pragma once

#include <cstdint>
#include <string>

#include "server/store/store.h"

struct HookWorkerOptions {
    StoreLocation store;
    std::string keyPath;  // HookKeyPath's
    // A failed post is tried again after retryFirstMs, doubling up to
    // retryMaxMs (each wait shortened by up to a quarter at random, so that
    // receivers coming back are not hit by every instance at once), until
    // giveUpMs after the event, when it is dropped with a log line.
    int64_t retryFirstMs = 1000;
    int64_t retryMaxMs = 10 * 60 * 1000;
    int64_t giveUpMs = 24 * 60 * 60 * 1000;
    int64_t pollMs = 1000;  // how often the outbox is looked at
    long connectTimeoutMs = 5000;
    long totalTimeoutMs = 10000;
};

struct HookWorker;

// The options with the test's overrides from the environment
// (VESTREL_SERVER_HOOK_RETRY_MS, VESTREL_SERVER_HOOK_RETRY_MAX_MS,
// VESTREL_SERVER_HOOK_GIVE_UP_MS, VESTREL_SERVER_HOOK_POLL_MS).
HookWorkerOptions HookWorkerOptionsFromEnvironment(const StoreLocation& store, const std::string& keyPath);
// Opens its store connection and starts; null and `error` when it cannot.
HookWorker* StartHookWorker(const HookWorkerOptions& options, std::string* error);
// Ends a post in flight (its event is tried again later) and waits for the
// thread.
void StopHookWorker(HookWorker* worker);
// The wait before the attempt after `attempts` failed ones; `random` in
// [0, 1) picks the jitter.
int64_t HookRetryDelayMs(const HookWorkerOptions& options, int attempts, double random);
