/*
 * Makes one blocking POST and boils it down to answered or not. HttpPost builds a libcurl handle
 * for each call, runs it on the calling thread and frees it, so calls share only the global set-up
 * StartHttpPost has to do first. During the transfer libcurl calls back into DiscardBody with the
 * answer's body and into CheckAbandon for the stop flag. IsHookUrl judges a URL by its text alone
 * and opens no connection.
 */
#include "server/hooks/http_post.h"

#include <curl/curl.h>

#include <cctype>

namespace {

// The answer's body is not read: the status alone decides.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

// A nonzero return makes libcurl end the transfer with an error, so HttpPost returns 0 as it does
// for an unreachable receiver.
int CheckAbandon(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<int>*>(flag)->load() != 0;
}

}  // namespace

int StartHttpPost() { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }

int IsHookUrl(const std::string& url, std::string* reason) {
    std::string lower;
    for (char c : url.substr(0, 8)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 0 doubles as "no scheme matched", since a match sets 7 or 8.
    size_t hostStart = 0;
    if (lower.compare(0, 7, "http://") == 0)
        hostStart = 7;
    else if (lower.compare(0, 8, "https://") == 0)
        hostStart = 8;
    if (hostStart == 0) {
        if (reason) *reason = "a hook's URL is http:// or https://, not \"" + url + "\"";
        return 0;
    }
    if (url.size() == hostStart || url[hostStart] == '/' || url[hostStart] == ':') {
        if (reason) *reason = "the URL \"" + url + "\" names no host";
        return 0;
    }
    for (char c : url) {
        // Without the cast, bytes above 0x7f would be negative where char is signed, and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            if (reason) *reason = "the URL holds a space or a control character";
            return 0;
        }
    }
    return 1;
}

int HttpPost(const HttpPostRequest& request, long* status, std::string* error) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        if (error) *error = "cannot start a libcurl transfer";
        return 0;
    }
    curl_slist* headers = nullptr;
    for (const auto& header : request.headers) {
        headers = curl_slist_append(headers, (header.first + ": " + header.second).c_str());
    }
    // No "Expect: 100-continue" wait before the body.
    headers = curl_slist_append(headers, "Expect:");
    char message[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Signals are serve's (sigwait); libcurl's own time-outs need none.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.totalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer ends; the explicit size lets it hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "vestrel-server");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    if (request.abandon != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckAbandon);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<int>*>(request.abandon));
        // Progress calls are off by default; without this CheckAbandon would not run.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    // The status has to be read before this, as it lives in the handle.
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        if (error) *error = message[0] ? message : curl_easy_strerror(rc);
        return 0;
    }
    *status = code;
    return 1;
}
