// One HTTP POST for the webhooks, through libcurl (the only file that
// names it). http:// and https:// alone; no redirect is followed, so a
// receiver's answer is its own.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

struct HttpPostRequest {
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    long connectTimeoutMs = 5000;
    long totalTimeoutMs = 10000;  // the whole exchange, however slowly it trickles
    // When not null and set, the post in flight is abandoned (a stopping server).
    const std::atomic<int>* abandon = nullptr;
};

// Call once before any thread posts (libcurl's global set-up).
int StartHttpPost();
// 1 when the receiver answered (any status, in `status`); 0 when it could
// not be reached or did not answer in time, with why in `error`.
int HttpPost(const HttpPostRequest& request, long* status, std::string* error);
// 1 for an http:// or https:// URL with a host; 0 with the reason otherwise.
int IsHookUrl(const std::string& url, std::string* reason);
