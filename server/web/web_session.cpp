// Logging in and out of the web page, and the session behind a request.
// The cookie holds a random 32-byte token; the store keeps only its digest,
// so a copy of the database opens no session. Sessions last 12 hours from
// the login (fixed, not sliding).
#include <sodium.h>

#include <cstring>

#include "server/accounts/accounts.h"
#include "server/accounts/login_pool.h"
#include "server/web/login_body.h"
#include "server/web/web_internal.h"
#include "text/clock.h"

// Two lowercase digits per byte, high half first: 0x3F becomes "3f". FromHex reads back exactly
// this form.
static std::string Hex(const unsigned char* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Takes exactly 2 * length lowercase digits, so a token has one accepted spelling. A bad digit
// gives 0 after earlier bytes were already written, so the buffer must not be used after a 0.
static int FromHex(const std::string& text, unsigned char* bytes, size_t length) {
    if (text.size() != 2 * length) return 0;
    for (size_t i = 0; i < length; ++i) {
        int value = 0;
        for (int half = 0; half < 2; ++half) {
            char c = text[2 * i + half];
            int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return 0;
            // For "a7" this gives 10, then 10 * 16 + 7 = 167.
            value = value * 16 + digit;
        }
        bytes[i] = static_cast<unsigned char>(value);
    }
    return 1;
}

// Hashes the raw token bytes, not their cookie text. HandleLogin and FindSession must both come
// through here: changing the hash or its size would leave sessions already stored impossible to
// find.
static std::string TokenDigest(const unsigned char* token, size_t length) {
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, token, length, nullptr, 0);
    return Hex(digest, sizeof digest);
}

int FindSession(WebRequest* request, WebSession* session, int* storeFailed) {
    *storeFailed = 0;
    std::string cookie = CookieValue(request, kSessionCookie);
    unsigned char token[32];
    if (!FromHex(cookie, token, sizeof token)) return 0;
    std::string digest = TokenDigest(token, sizeof token);
    std::string login;
    int found = 0;
    Store* store = request->web->store;
    if (!GetSession(store, digest, WallClockMs(), &login, &found, nullptr)) {
        *storeFailed = 1;
        return 0;
    }
    if (!found) return 0;
    // A session ends with its account, and while the account is locked.
    Account account;
    if (!GetAccount(store, login, &account, &found, nullptr)) {
        *storeFailed = 1;
        return 0;
    }
    if (!found || account.locked) return 0;
    session->login = login;
    session->tokenDigest = digest;
    session->admin = account.admin;
    return 1;
}

int SessionStillValid(WebServer* web, const WebSession& session) {
    std::string login;
    int found = 0;
    if (!GetSession(web->store, session.tokenDigest, WallClockMs(), &login, &found, nullptr) || !found) return 0;
    Account account;
    return GetAccount(web->store, login, &account, &found, nullptr) && found && !account.locked;
}

// The Origin ("scheme://host:port") against the scheme we were reached by
// and the Host the browser asked for, whole: a prefix or a look-alike host
// is another site. A missing Origin (curl, older browsers on same-origin
// requests) is let through, as SameSite=Strict keeps the cookie from other
// sites anyway.
int SameOriginPost(WebRequest* request) {
    std::string site = RequestHeader(request, "Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") return 0;
    std::string origin = RequestHeader(request, "Origin");
    if (origin.empty()) return 1;
    std::string host = RequestHeader(request, "Host");
    if (host.empty()) return 0;
    std::string expected = (ReachedOverHttps(request) ? "https://" : "http://") + host;
    if (origin.size() != expected.size()) return 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (tolower(static_cast<unsigned char>(expected[i])) != tolower(static_cast<unsigned char>(origin[i]))) {
            return 0;
        }
    }
    return 1;
}

// Login and logout share these because a browser replaces a cookie only when its path matches too.
// Secure is left out over plain HTTP, where browsers refuse to store such a cookie.
static std::string CookieAttributes(WebRequest* request) {
    return std::string("; Path=/; HttpOnly; SameSite=Strict") + (ReachedOverHttps(request) ? "; Secure" : "");
}

// After the check: a session for a login that passed, or the refusal.
static void AnswerLogin(WebRequest* request, LoginResult result) {
    switch (result) {
        case kLoginOk:
            break;
        case kLoginUnknown:
        case kLoginWrongPassword:
            return ReplyError(request, 401, "wrong login or password");
        case kLoginLocked:
            return ReplyError(request, 403,
                              "this account is locked, or locked for your address after wrong passwords; "
                              "try again later");
        default:
            return ReplyError(request, 503, "the store is unavailable");
    }
    WebServer* web = request->web;
    const std::string& login = request->login;
    Account account;
    int found = 0;
    if (!GetAccount(web->store, login, &account, &found, nullptr) || !found) {
        return ReplyError(request, 503, "the store is unavailable");
    }
    unsigned char token[32];
    randombytes_buf(token, sizeof token);
    std::string error;
    if (!AddSession(web->store, TokenDigest(token, sizeof token), login, WallClockMs() + kSessionMs, &error)) {
        sodium_memzero(token, sizeof token);
        return ReplyError(request, 503, "the store is unavailable");
    }
    std::string cookie = std::string(kSessionCookie) + "=" + Hex(token, sizeof token) +
                         "; Max-Age=" + std::to_string(kSessionMs / 1000) + CookieAttributes(request);
    sodium_memzero(token, sizeof token);
    std::string body = "{\"login\":" + JsonText(login) + ",\"admin\":" + (account.admin ? "true" : "false") + "}";
    ReplyJson(request, 200, body, {{"Set-Cookie", cookie}});
}

static void Wipe(std::string* text) {
    if (!text->empty()) sodium_memzero(&(*text)[0], text->size());
    text->clear();
}

static int FinishLogin(WebRequest* request) {
    AnswerLogin(request, static_cast<LoginResult>(request->loginResult));
    return 1;
}

// From the pool's thread: the session is made on a worker of our own.
static void LoginChecked(void* context, LoginResult result, const Account&) {
    WebRequest* request = static_cast<WebRequest*>(context);
    request->loginResult = result;
    ResumeRequest(request, FinishLogin);
}

// The check goes to the login pool, shared with the reports, so no thread
// of ours waits on a hash; an unknown login pays one as a wrong password
// would, so the time taken does not tell whether it exists.
int HandleLogin(WebRequest* request) {
    LoginRequest* check = new LoginRequest;
    int read = ReadLoginBody(RequestHeader(request, "Content-Type"), request->body, &request->login,
                             &check->password);
    Wipe(&request->body);
    if (!read || request->login.empty()) {
        Wipe(&check->password);
        delete check;
        ReplyError(request, 400, "login and password are required");
        return 1;
    }
    check->login = request->login;
    check->address = request->client;
    check->nowMs = WallClockMs();
    check->equalTiming = 1;
    check->peerFd = request->peerFd;
    SubmitLogin(request->web->logins, check, LoginChecked, request);
    return 0;
}

void HandleLogout(WebRequest* request) {
    WebSession session;
    int storeFailed = 0;
    if (FindSession(request, &session, &storeFailed) &&
        !DeleteSession(request->web->store, session.tokenDigest, nullptr)) {
        return ReplyError(request, 503, "the store is unavailable");
    }
    std::string cookie = std::string(kSessionCookie) + "=; Max-Age=0" + CookieAttributes(request);
    ReplyJson(request, 200, "{\"loggedOut\":true}", {{"Set-Cookie", cookie}});
}

void HandleSessionInfo(WebRequest* request) {
    WebSession session;
    int storeFailed = 0;
    if (!FindSession(request, &session, &storeFailed)) {
        if (storeFailed) return ReplyError(request, 503, "the store is unavailable");
        return ReplyError(request, 401, "not logged in or the session has expired");
    }
    const WebOptions& options = request->web->options;
    std::string body = "{\"login\":" + JsonText(session.login) + ",\"admin\":" + (session.admin ? "true" : "false") +
                       ",\"tiles\":" + JsonText(options.tiles) +
                       ",\"attribution\":" + JsonText(options.tilesAttribution) + "}";
    ReplyJson(request, 200, body);
}
