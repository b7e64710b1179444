// Logging in and out of the web page, and the session behind a request.
// The cookie holds a random 32-byte token; the store keeps only its digest,
// so a copy of the database opens no session. Sessions last 12 hours from
// the login (fixed, not sliding).
#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "server/accounts/accounts.h"
#include "server/web/web_internal.h"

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

// Fills `session` only when the cookie, the stored session and the account all hold up. A 0 with
// *storeFailed set means the store could not answer, which HandleSessionInfo reports differently
// from not being logged in.
int FindSession(WebRequest* request, WebSession* session, int* storeFailed) {
    *storeFailed = 0;
    const char* cookie = MHD_lookup_connection_value(request->connection, MHD_COOKIE_KIND, kSessionCookie);
    unsigned char token[32];
    if (!cookie || !FromHex(cookie, token, sizeof token)) return 0;
    std::string digest = TokenDigest(token, sizeof token);
    std::string login;
    int found = 0;
    Store* store = request->web->store;
    if (!GetSession(store, digest, WebNowMs(), &login, &found, nullptr)) {
        *storeFailed = 1;
        return 0;
    }
    if (!found) return 0;
    // A session ends with its account, and while the account is locked.
    Account account;
    // The account is looked up on each call, so a lock or a changed admin flag counts from the
    // next request without touching the stored sessions.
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

// The host part of an Origin ("https://host:port") against the Host the
// browser asked for; a missing Origin (curl, older browsers on same-origin
// requests) is let through, as SameSite=Strict keeps the cookie from other
// sites anyway.
int SameOriginPost(WebRequest* request) {
    std::string site = RequestHeader(request, "Sec-Fetch-Site");
    // "cross-site" and "same-site" (a sibling subdomain) are refused here. "none" marks a request
    // the user began directly, and an empty value leaves the decision to Origin.
    if (!site.empty() && site != "same-origin" && site != "none") return 0;
    std::string origin = RequestHeader(request, "Origin");
    if (origin.empty()) return 1;
    size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return 0;  // "null" and the like
    std::string host = RequestHeader(request, "Host");
    std::string originHost = origin.substr(scheme + 3);
    // Equal lengths let the loop below index both strings with one counter.
    if (host.empty() || originHost.size() != host.size()) return 0;
    for (size_t i = 0; i < host.size(); ++i) {
        if (tolower(static_cast<unsigned char>(host[i])) != tolower(static_cast<unsigned char>(originHost[i]))) {
            return 0;
        }
    }
    return 1;
}

// Turns "a+b%21" into "a b!". A % without two hex digits after it is kept as it stands, so "100%"
// survives unchanged.
static std::string FormDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The value of `name` in a form body; 0 when missing or repeated.
static int FormValue(const std::string& body, const std::string& name, std::string* value) {
    int count = 0;
    size_t start = 0;
    // With no further & `end` becomes the body's size and `start` one more, which ends the loop.
    // An empty body gets one pass over an empty pair and matches nothing.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(start, end - start);
        size_t equals = pair.find('=');
        // The pair is split before decoding, so an encoded %26 or %3D inside a value does not act
        // as a separator.
        if (equals != std::string::npos && FormDecode(pair.substr(0, equals)) == name) {
            *value = FormDecode(pair.substr(equals + 1));
            ++count;
        }
        start = end + 1;
    }
    return count == 1;
}

static int ReadCredentials(WebRequest* request, std::string* login, std::string* password) {
    std::string type = RequestHeader(request, "Content-Type");
    // Only the first 16 characters are compared, so a charset parameter after the type is
    // accepted. Other types are read as a form.
    if (type.compare(0, 16, "application/json") == 0) {
        // The false turns exceptions off: a broken body gives a discarded value, tested next,
        // instead of throwing.
        nlohmann::json body = nlohmann::json::parse(request->body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return 0;
        auto loginField = body.find("login");
        auto passwordField = body.find("password");
        if (loginField == body.end() || passwordField == body.end() || !loginField->is_string() ||
            !passwordField->is_string()) {
            return 0;
        }
        *login = loginField->get<std::string>();
        *password = passwordField->get<std::string>();
        return 1;
    }
    return FormValue(request->body, "login", login) && FormValue(request->body, "password", password);
}

// Login and logout share these because a browser replaces a cookie only when its path matches too.
// Secure is left out over plain HTTP, where browsers refuse to store such a cookie.
static std::string CookieAttributes(WebRequest* request) {
    return std::string("; Path=/; HttpOnly; SameSite=Strict") + (ReachedOverHttps(request) ? "; Secure" : "");
}

// Checks the password, reads the account, stores the session and only then sends the cookie, so a
// failure at any step leaves the browser without a new one.
MHD_Result HandleLogin(WebRequest* request) {
    std::string login, password;
    if (!ReadCredentials(request, &login, &password) || login.empty()) {
        return ReplyError(request, MHD_HTTP_BAD_REQUEST, "login and password are required");
    }
    WebServer* web = request->web;
    int64_t now = WebNowMs();
    LoginResult result = CheckLogin(web->store, login, password, PeerAddress(request), now);
    // Done before the switch, so that its early returns also leave this copy wiped. An empty
    // password is fine: the size is then 0.
    sodium_memzero(&password[0], password.size());
    switch (result) {
        case kLoginOk:
            break;
        // Both cases get the same answer, so the reply does not tell which logins exist.
        case kLoginUnknown:
        case kLoginWrongPassword:
            return ReplyError(request, MHD_HTTP_UNAUTHORIZED, "wrong login or password");
        case kLoginLocked:
            return ReplyError(request, MHD_HTTP_FORBIDDEN,
                              "this account is locked, or locked for your address after wrong passwords; "
                              "try again later");
        default:
            return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
    }
    Account account;
    int found = 0;
    // CheckLogin returned only a result code; the admin flag for the reply comes from here.
    if (!GetAccount(web->store, login, &account, &found, nullptr) || !found) {
        return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
    }
    unsigned char token[32];
    randombytes_buf(token, sizeof token);
    std::string error;
    if (!AddSession(web->store, TokenDigest(token, sizeof token), login, now + kSessionMs, &error)) {
        sodium_memzero(token, sizeof token);
        return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
    }
    // Max-Age is in seconds: twelve hours are 43,200,000 ms, giving 43200. The token itself leaves
    // only in this cookie, so it is wiped after this line.
    std::string cookie = std::string(kSessionCookie) + "=" + Hex(token, sizeof token) +
                         "; Max-Age=" + std::to_string(kSessionMs / 1000) + CookieAttributes(request);
    sodium_memzero(token, sizeof token);
    std::string body = "{\"login\":" + JsonText(login) + ",\"admin\":" + (account.admin ? "true" : "false") + "}";
    return ReplyJson(request, MHD_HTTP_OK, body, {{"Set-Cookie", cookie}});
}

MHD_Result HandleLogout(WebRequest* request) {
    WebSession session;
    int storeFailed = 0;
    // The && order matters: DeleteSession needs the digest that FindSession fills in. Without a
    // session there is nothing to delete.
    if (FindSession(request, &session, &storeFailed) &&
        !DeleteSession(request->web->store, session.tokenDigest, nullptr)) {
        return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
    }
    // Max-Age=0 makes the browser drop the cookie at once.
    std::string cookie = std::string(kSessionCookie) + "=; Max-Age=0" + CookieAttributes(request);
    return ReplyJson(request, MHD_HTTP_OK, "{\"loggedOut\":true}", {{"Set-Cookie", cookie}});
}

MHD_Result HandleSessionInfo(WebRequest* request) {
    WebSession session;
    int storeFailed = 0;
    if (!FindSession(request, &session, &storeFailed)) {
        // Told apart from 401 so that a store failure does not read as an expired login.
        if (storeFailed) return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
        return ReplyError(request, MHD_HTTP_UNAUTHORIZED, "not logged in or the session has expired");
    }
    const WebOptions& options = request->web->options;
    std::string body = "{\"login\":" + JsonText(session.login) + ",\"admin\":" + (session.admin ? "true" : "false") +
                       ",\"tiles\":" + JsonText(options.tiles) +
                       ",\"attribution\":" + JsonText(options.tilesAttribution) + "}";
    return ReplyJson(request, MHD_HTTP_OK, body);
}
