#include "server/accounts/login_pool.h"

#include <poll.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "server/accounts/hash_queue.h"
#include "text/clock.h"

namespace {

struct LoginJob {
    LoginRequest* request = nullptr;
    LoginDone done = nullptr;
    void* context = nullptr;
    std::string group;
    int dummy = 0;  // an unknown login paying the hash of a wrong password
    Account account;  // as the check read it
};

}  // namespace

struct LoginPool {
    Store* store = nullptr;
    std::string dummyHash;  // the parameters of every stored hash
    std::mutex quickMutex;
    std::condition_variable quickWake;
    std::deque<LoginJob*> quickJobs;
    int quickStopping = 0;
    std::vector<std::thread> quickThreads;
    std::mutex hashMutex;
    std::condition_variable hashWake;
    HashQueue<LoginJob*> hashJobs;
    int hashStopping = 0;
    LoginPoolStats stats;  // under hashMutex
    std::vector<std::thread> hashThreads;
};

namespace {

void Finish(LoginJob* job, LoginResult result) {
    std::string& password = job->request->password;
    if (!password.empty()) sodium_memzero(&password[0], password.size());
    job->done(job->context, result, job->account);
    delete job->request;
    delete job;
}

void PostHash(LoginPool* pool, LoginJob* job) {
    std::vector<LoginJob*> refused;
    int queued = 0;
    {
        std::lock_guard<std::mutex> lock(pool->hashMutex);
        queued = PushHashJob(&pool->hashJobs, job->request->login, job->group, MonotonicMs(), job, &refused);
        pool->stats.refused += static_cast<int64_t>(refused.size());
        pool->stats.queued = static_cast<int64_t>(HashQueueSize(&pool->hashJobs));
        pool->stats.peakQueued = std::max(pool->stats.peakQueued, pool->stats.queued);
    }
    if (queued) pool->hashWake.notify_one();
    // Refused for want of room: the device sends again next time.
    for (LoginJob* out : refused) Finish(out, kLoginStoreFailed);
}

void QuickWorker(LoginPool* pool) {
    for (;;) {
        LoginJob* job;
        {
            std::unique_lock<std::mutex> lock(pool->quickMutex);
            pool->quickWake.wait(lock, [pool] { return pool->quickStopping || !pool->quickJobs.empty(); });
            if (pool->quickJobs.empty()) return;
            job = pool->quickJobs.front();
            pool->quickJobs.pop_front();
        }
        const LoginRequest* r = job->request;
        LoginResult result = kLoginStoreFailed;
        if (!CheckLoginWithoutHash(pool->store, r->login, r->password, r->address, r->nowMs, &result, &job->account)) {
            PostHash(pool, job);
        } else if (result == kLoginUnknown && r->equalTiming) {
            job->dummy = 1;
            PostHash(pool, job);
        } else {
            Finish(job, result);
        }
    }
}

// Gone altogether: a reset, or both directions shut. A peer that has only
// shut its sending side may still be reading.
int PeerGone(int fd) {
    if (fd < 0) return 0;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void HashOne(LoginPool* pool, LoginJob* job, int64_t arrivedMs) {
    const LoginRequest* r = job->request;
    if (MonotonicMs() - arrivedMs > pool->hashJobs.patienceMs) {
        {
            std::lock_guard<std::mutex> lock(pool->hashMutex);
            ++pool->stats.refused;
        }
        Finish(job, kLoginStoreFailed);  // its device has stopped waiting
        return;
    }
    // A device that has given up waiting is not worth a hash: it sends
    // again later.
    if (PeerGone(r->peerFd)) {
        Finish(job, kLoginNotChecked);
        return;
    }
    LoginResult result;
    if (job->dummy) {
        int match = VerifyPasswordHash(pool->dummyHash, r->password);
        result = match < 0 ? kLoginStoreFailed : kLoginUnknown;
    } else {
        result = CheckLogin(pool->store, r->login, r->password, r->address, r->nowMs, &job->account);
    }
    if (result == kLoginWrongPassword || result == kLoginUnknown) {
        std::lock_guard<std::mutex> lock(pool->hashMutex);
        NoteWrongPassword(&pool->hashJobs, r->login, job->group, MonotonicMs());
    }
    Finish(job, result);
}

void HashWorker(LoginPool* pool) {
    KeepHashMemory(1);
    for (;;) {
        LoginJob* job;
        int64_t arrivedMs = 0;
        {
            std::unique_lock<std::mutex> lock(pool->hashMutex);
            if (HashQueueEmpty(&pool->hashJobs)) {
                // Between bursts the hash memory goes back to the system.
                lock.unlock();
                ReleaseHashMemory();
                lock.lock();
            }
            pool->hashWake.wait(lock, [pool] { return pool->hashStopping || !HashQueueEmpty(&pool->hashJobs); });
            if (!TakeHashJob(&pool->hashJobs, MonotonicMs(), &job, &arrivedMs)) return;
            pool->stats.queued = static_cast<int64_t>(HashQueueSize(&pool->hashJobs));
            ++pool->stats.hashing;
        }
        HashOne(pool, job, arrivedMs);
        std::lock_guard<std::mutex> lock(pool->hashMutex);
        --pool->stats.hashing;
    }
}


}  // namespace

LoginPool* StartLoginPool(Store* store, const LoginPoolOptions& options) {
    if (sodium_init() < 0) return nullptr;
    LoginPool* pool = new LoginPool;
    pool->store = store;
    if (options.queueLimit > 0) pool->hashJobs.limit = static_cast<size_t>(options.queueLimit);
    if (options.groupLimit > 0) pool->hashJobs.groupLimit = static_cast<size_t>(options.groupLimit);
    // A password no one knows, hashed as every account's is.
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    std::string password(reinterpret_cast<const char*>(secret), sizeof secret);
    int hashed = HashPassword(password, &pool->dummyHash);
    sodium_memzero(&password[0], password.size());
    sodium_memzero(secret, sizeof secret);
    if (!hashed) {
        delete pool;
        return nullptr;
    }
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // Verifications in memory each hash thread keeps scale with the threads
    // (bench/README.md has the figures), so one per processor; 19 MiB each
    // while a burst lasts, given back after.
    int hashThreads = options.hashThreads > 0 ? options.hashThreads : static_cast<int>(std::max(2u, cores));
    int quickThreads = options.quickThreads > 0 ? options.quickThreads : 2;
    for (int i = 0; i < quickThreads; ++i) pool->quickThreads.emplace_back(QuickWorker, pool);
    for (int i = 0; i < hashThreads; ++i) pool->hashThreads.emplace_back(HashWorker, pool);
    return pool;
}

void StopLoginPool(LoginPool* pool) {
    if (pool == nullptr) return;
    // The quick threads first: what they still settle may go on to a hash.
    {
        std::lock_guard<std::mutex> lock(pool->quickMutex);
        pool->quickStopping = 1;
    }
    pool->quickWake.notify_all();
    for (std::thread& t : pool->quickThreads) t.join();
    {
        std::lock_guard<std::mutex> lock(pool->hashMutex);
        pool->hashStopping = 1;
    }
    pool->hashWake.notify_all();
    for (std::thread& t : pool->hashThreads) t.join();
    delete pool;
}

void SubmitLogin(LoginPool* pool, LoginRequest* request, LoginDone done, void* context) {
    LoginJob* job = new LoginJob;
    job->request = request;
    job->done = done;
    job->context = context;
    job->group = AddressGroup(request->address);
    {
        std::lock_guard<std::mutex> lock(pool->quickMutex);
        pool->quickJobs.push_back(job);
    }
    pool->quickWake.notify_one();
}

void ReadLoginPoolStats(LoginPool* pool, LoginPoolStats* stats) {
    std::lock_guard<std::mutex> lock(pool->hashMutex);
    *stats = pool->stats;
}
