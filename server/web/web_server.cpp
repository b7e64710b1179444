// The web layer's requests and replies: the headers every reply carries,
// the routes, the page's files, and the start and stop of the whole.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "server/web/web_internal.h"
#include "text/iso_time.h"
#include "text/listen_address.h"
#include "text/clock.h"

// Turns a request that is fully in into a reply, or into a `work` function for a worker thread.
// RouteRequest picks by method and path. What can be answered without the store is filled in at
// once through Reply, while the rest runs later, and the reads of positions, zones and the like
// pass WithSession first. ReplyHead then writes the status line and headers from the finished
// WebReply. StartWeb checks the options, builds the WebServer that all requests share, starts the
// front and only then hooks up the store's listeners; StopWeb undoes this in the opposite order.
const char kSessionCookie[] = "vestrel_session";

// HeaderValue is handed the name in lower case, so callers may write it as they like, such as
// "Cookie". The cast to unsigned char matters because tolower is undefined for negative char
// values.
std::string RequestHeader(WebRequest* request, const char* name) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return HeaderValue(request->headers, lower.c_str());
}

std::string QueryValue(WebRequest* request, const char* name, int* present) {
    std::string value;
    int count = FormField(request->query, name, &value);
    // A negative count discards whatever FormField left in `value`, and the caller sees an empty
    // value with `present` 0.
    if (count < 0) value.clear();
    if (present) *present = count > 0;
    return value;
}

// Walks the Cookie header pair by pair and gives the first whose name matches exactly, case
// included. An absent cookie and one with an empty value both give "". With "a=1;
// vestrel_session=abc" the second round starts at 4, skips the space to 5, finds '=' at 5 + 15 =
// 20 and returns the 3 characters from 21.
std::string CookieValue(WebRequest* request, const char* name) {
    std::string cookies = RequestHeader(request, "Cookie");
    size_t length = strlen(name);
    size_t start = 0;
    while (start < cookies.size()) {
        size_t end = cookies.find_first_of(";,", start);
        if (end == std::string::npos) end = cookies.size();
        size_t at = start;
        while (at < end && cookies[at] == ' ') ++at;
        // The length test comes first so that the '=' looked up lies inside this pair. Requiring
        // '=' right after the name keeps a longer name with the same beginning from matching.
        if (end - at > length && cookies.compare(at, length, name) == 0 && cookies[at + length] == '=') {
            // Trailing spaces are trimmed from the value. The loop stops at the '=' at the latest,
            // so the length computed below cannot drop under zero.
            size_t valueEnd = end;
            while (valueEnd > at && cookies[valueEnd - 1] == ' ') --valueEnd;
            return cookies.substr(at + length + 1, valueEnd - at - length - 1);
        }
        start = end + 1;
    }
    return "";
}

// The whole header value has to be "https" in any letter case; a list such as "https, http" gives
// 0, as does a missing header.
int ReachedOverHttps(WebRequest* request) {
    std::string proto = RequestHeader(request, "X-Forwarded-Proto");
    for (char& c : proto) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return proto == "https";
}

// A status without a row here goes out as "Unknown", so a handler that starts using a new code
// needs one added.
static const char* StatusText(int status) {
    static const struct {
        int status;
        const char* text;
    } kTexts[] = {
        {200, "OK"},
        {303, "See Other"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {411, "Length Required"},
        {413, "Content Too Large"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {503, "Service Unavailable"},
    };
    for (const auto& entry : kTexts) {
        if (entry.status == status) return entry.text;
    }
    return "Unknown";
}

// `framing` is pasted in as it stands, so it must be empty or complete header lines that each end
// in CRLF; the Connection line or the closing blank line follows directly.
std::string ReplyHead(WebServer* web, int minorVersion, const WebReply& reply, const char* framing, int close) {
    std::string head = "HTTP/1." + std::to_string(minorVersion) + " " + std::to_string(reply.status) + " " +
                       StatusText(reply.status) + "\r\n";
    head += "Content-Security-Policy: " + web->contentSecurityPolicy + "\r\n";
    head += "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n";
    int cacheControl = 0;
    for (const auto& header : reply.headers) {
        head += header.first + ": " + header.second + "\r\n";
        // The match is by exact spelling. A handler that wrote "cache-control" would get its own
        // header and the no-store default as well.
        cacheControl |= header.first == "Cache-Control";
    }
    // Replies may hold positions or session data, so caching is off unless a handler chose
    // otherwise, as ServeLeaflet does.
    if (!cacheControl) head += "Cache-Control: no-store\r\n";
    head += framing;
    if (close) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// Replaces status, headers and body, so a later call overrides an earlier one. It leaves the
// descriptor, stream and live fields alone; handlers such as ServeLeaflet and HandleLive call it
// first and set those afterwards.
void Reply(WebRequest* request, int status, const std::string& contentType, const std::string& body,
           const HeaderList& headers) {
    WebReply* reply = &request->reply;
    reply->status = status;
    reply->headers.clear();
    if (!contentType.empty()) reply->headers.push_back({"Content-Type", contentType});
    for (const auto& header : headers) reply->headers.push_back(header);
    reply->body = body;
}

void ReplyJson(WebRequest* request, int status, const std::string& json, const HeaderList& headers) {
    Reply(request, status, "application/json; charset=utf-8", json + "\n", headers);
}

std::string ErrorJson(const std::string& message) { return "{\"error\":" + JsonText(message) + "}\n"; }

// Goes through Reply and not ReplyJson because ErrorJson already ends in a newline and ReplyJson
// would add a second.
void ReplyError(WebRequest* request, int status, const std::string& message) {
    Reply(request, status, "application/json; charset=utf-8", ErrorJson(message));
}

// Builds a JSON string value, quotes and escapes included, so callers paste the result without
// adding quotes. The replace handler is needed because the library's default throws on invalid
// UTF-8.
std::string JsonText(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PositionJson(const Position& position) {
    nlohmann::json object = {
        {"id", position.id},
        {"login", position.login},
        {"time", FormatIsoTime(position.receivedMs)},
        {"receivedMs", position.receivedMs},
        {"lat", position.latitude},
        {"lon", position.longitude},
        {"speed", position.speed},
    };
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Files ----

static const char* ContentTypeOf(const std::string& path) {
    static const struct {
        const char* extension;
        const char* type;
    } kTypes[] = {
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".map", "application/json"},
        {".html", "text/html; charset=utf-8"},
    };
    for (const auto& entry : kTypes) {
        size_t length = strlen(entry.extension);
        if (path.size() > length && path.compare(path.size() - length, length, entry.extension) == 0) {
            return entry.type;
        }
    }
    return "application/octet-stream";
}

// `asset` must not be null. The calls with a fixed name rely on that page being compiled in; the
// others test the pointer first.
static void ServeAsset(WebRequest* request, const WebAsset* asset) {
    Reply(request, 200, asset->contentType, std::string(reinterpret_cast<const char*>(asset->data), asset->size));
}

// A name under the Leaflet folder: plain components only, none hidden, so
// nothing outside the folder can be named.
static int SafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 200) return 0;
    size_t start = 0;
    // The `<=` gives a path with a trailing slash one more round: "a/" reaches start 2, finds an
    // empty component and is refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end == start || path[start] == '.') return 0;
        for (size_t i = start; i < end; ++i) {
            char c = path[i];
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return 0;
        }
        start = end + 1;
    }
    return 1;
}

// Each failure gets the same 404, so the reply does not tell a forbidden name from a missing file.
static void ServeLeaflet(WebRequest* request, const std::string& relative) {
    if (!SafeRelativePath(relative)) return ReplyError(request, 404, "not found");
    std::string full = request->web->options.leafletDir + "/" + relative;
    int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReplyError(request, 404, "not found");
    struct stat status;
    // Looks at the open descriptor, not the name again, so the file checked is the file sent.
    // Opening a directory for reading succeeds, hence the test for a regular file.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return ReplyError(request, 404, "not found");
    }
    Reply(request, 200, ContentTypeOf(relative), "", {{"Cache-Control", "max-age=3600"}});
    // From here the descriptor belongs to the reply; up to this point each early return had to
    // close it or had none open.
    request->reply.fileFd = fd;
    request->reply.fileSize = static_cast<int64_t>(status.st_size);
}

// ---- Routes ----
// Decided on the front's event thread; whatever needs the store is done on
// a worker thread.

typedef void (*SessionHandler)(WebRequest* request, const WebSession& session);

// Runs on a worker thread because finding the session may ask the store. A store failure gives
// 503, not 401, so that an outage is not taken for a log-out. The result is 1 in each case, since
// the reply is made before it returns.
static int WithSession(WebRequest* request, SessionHandler handler) {
    WebSession session;
    int storeFailed = 0;
    if (!FindSession(request, &session, &storeFailed)) {
        if (storeFailed) ReplyError(request, 503, "the store is unavailable");
        else ReplyError(request, 401, "not logged in or the session has expired");
        return 1;
    }
    handler(request, session);
    return 1;
}

static int RunDevices(WebRequest* request) { return WithSession(request, HandleDevices); }
static int RunPositions(WebRequest* request) { return WithSession(request, HandlePositions); }
static int RunExport(WebRequest* request) { return WithSession(request, HandleExport); }
static int RunLive(WebRequest* request) { return WithSession(request, HandleLive); }
static int RunZones(WebRequest* request) { return WithSession(request, HandleZones); }
static int RunEvents(WebRequest* request) { return WithSession(request, HandleEvents); }

// Read by both RouteRead and IsReadPath, so one row makes a path answer GET and also makes other
// methods on it get 405 instead of 404.
static const struct {
    const char* path;
    int (*work)(WebRequest* request);
} kApiReads[] = {
    {"/api/devices", RunDevices},
    {"/api/positions", RunPositions},
    {"/api/export", RunExport},
    {"/api/live", RunLive},
    {"/api/zones", RunZones},
    {"/api/events", RunEvents},
};

static int RunPage(WebRequest* request) {
    WebSession session;
    int storeFailed = 0;
    if (!FindSession(request, &session, &storeFailed)) {
        if (storeFailed) ReplyError(request, 503, "the store is unavailable");
        else Reply(request, 303, "text/plain; charset=utf-8", "", {{"Location", "/login"}});
        return 1;
    }
    ServeAsset(request, FindWebAsset("/map.html"));
    return 1;
}

static int RunSessionInfo(WebRequest* request) {
    HandleSessionInfo(request);
    return 1;
}

static int RunLogout(WebRequest* request) {
    HandleLogout(request);
    return 1;
}

// Handles GET and HEAD alike. Fixed routes come before the compiled-in files, so a file with the
// same path as a route would not be reached.
static void RouteRead(WebRequest* request) {
    const std::string& path = request->path;
    if (path == "/" || path == "/index.html") {
        request->work = RunPage;
        return;
    }
    // Served without a session check; RunPage redirects here, so a check would send a logged-out
    // browser round in circles.
    if (path == "/login") return ServeAsset(request, FindWebAsset("/login.html"));
    if (path == "/api/session") {
        request->work = RunSessionInfo;
        return;
    }
    for (const auto& route : kApiReads) {
        if (path == route.path) {
            request->work = route.work;
            return;
        }
    }
    // The prefix is 9 characters long, so the rest is the name inside the folder. A bare
    // "/leaflet/" leaves an empty name, which SafeRelativePath refuses.
    if (path.compare(0, 9, "/leaflet/") == 0) return ServeLeaflet(request, path.substr(9));
    const WebAsset* asset = FindWebAsset(path);
    // The two pages are not given out under their file names: the map is reached through RunPage,
    // which checks the session, and the login form through /login.
    if (asset && path != "/map.html" && path != "/login.html") return ServeAsset(request, asset);
    ReplyError(request, 404, "not found");
}

static int IsReadPath(const std::string& path) {
    if (path == "/" || path == "/login" || path == "/api/session") return 1;
    for (const auto& route : kApiReads) {
        if (path == route.path) return 1;
    }
    return path.compare(0, 9, "/leaflet/") == 0 || FindWebAsset(path) != nullptr;
}

// Each path through here either makes the reply or sets `work`. As examples, PUT on an unknown
// path gives 404, DELETE on /api/login gives 405 with Allow: POST, and PUT on /api/zones gives 405
// listing four methods.
void RouteRequest(WebRequest* request) {
    const std::string& method = request->method;
    const std::string& path = request->path;
    int postPath = path == "/api/login" || path == "/api/logout";
    if (method == "GET" || method == "HEAD") {
        if (postPath) {
            return Reply(request, 405, "application/json; charset=utf-8", "{\"error\":\"use POST\"}\n",
                         {{"Allow", "POST"}});
        }
        return RouteRead(request);
    }
    if (method == "POST" && postPath) {
        // Tested before `work` is set, so a refused request never reaches a worker thread.
        if (!SameOriginPost(request)) return ReplyError(request, 403, "cross-site request refused");
        // HandleLogin is used without a wrapper because it has its own result to give: 0 when the
        // request was handed on to the login pool.
        request->work = path == "/api/login" ? HandleLogin : RunLogout;
        return;
    }
    if ((method == "POST" || method == "DELETE") && path == "/api/zones") {
        if (!SameOriginPost(request)) return ReplyError(request, 403, "cross-site request refused");
        // This route does not pass WithSession, so no session or administrator check has been made
        // when the handler starts.
        request->work = HandleZoneChange;
        return;
    }
    if (!postPath && !IsReadPath(path)) return ReplyError(request, 404, "not found");
    Reply(request, 405, "application/json; charset=utf-8", "{\"error\":\"method not allowed\"}\n",
          {{"Allow", postPath ? "POST" : path == "/api/zones" ? "GET, HEAD, POST, DELETE" : "GET, HEAD"}});
}

// ---- Start and stop ----

// The listen address (text/listen_address.h) to a socket address.
static int ParseListen(const std::string& listen, sockaddr_storage* address, std::string* error) {
    std::string host;
    int portNumber = 0;
    if (!SplitListenAddress(listen, &host, &portNumber)) {
        if (error) *error = "the web listen address must be ADDRESS:PORT: " + listen;
        return 0;
    }
    std::string port = std::to_string(portNumber);
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 || !found) {
        if (error) *error = "the web listen address cannot be resolved: " + listen;
        return 0;
    }
    memset(address, 0, sizeof *address);
    memcpy(address, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return 1;
}

// Reduces the tile URL to the scheme and host that the content security policy must allow for
// images. A leading {s}, the map's subdomain placeholder, becomes the policy's wildcard: host
// "{s}.maps" gives "*.maps". `source` is written only on success.
int TileSource(const std::string& tiles, std::string* source, std::string* error) {
    size_t scheme = tiles.find("://");
    std::string prefix = tiles.substr(0, scheme == std::string::npos ? 0 : scheme);
    if (scheme == std::string::npos || (prefix != "https" && prefix != "http") ||
        tiles.find("{z}") == std::string::npos || tiles.find("{x}") == std::string::npos ||
        tiles.find("{y}") == std::string::npos) {
        if (error) *error = "--tiles must be an http(s) URL with {z}, {x} and {y}, or none: " + tiles;
        return 0;
    }
    size_t hostStart = scheme + 3;
    size_t hostEnd = tiles.find('/', hostStart);
    std::string host = tiles.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    if (host.compare(0, 3, "{s}") == 0) host = "*" + host.substr(3);
    // The host is put into the policy header, where a space or semicolon would start a new source
    // or directive. Braces are refused too, so a placeholder anywhere but at the front of the host
    // fails here.
    for (char c : host) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '*' &&
            c != '[' && c != ']') {
            if (error) *error = "--tiles has a host that a browser's policy cannot name: " + tiles;
            return 0;
        }
    }
    // A policy allows a wildcard only as the leftmost part of a host, so the search for '*' starts
    // at the second character.
    if (host.empty() || host.find('*', 1) != std::string::npos) {
        if (error) *error = "--tiles has a host that a browser's policy cannot name: " + tiles;
        return 0;
    }
    *source = prefix + "://" + host;
    return 1;
}

int OpenWebListenSocket(const std::string& listen, int* fdOut, std::string* error) {
    sockaddr_storage address;
    if (!ParseListen(listen, &address, error)) return 0;
    int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error) *error = "cannot listen for the web page on " + listen + ": " + strerror(errno);
        return 0;
    }
    int one = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t length = address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 1024) != 0) {
        // The message is built before close, which may change errno.
        if (error) *error = "cannot listen for the web page on " + listen + ": " + strerror(errno);
        close(fd);
        return 0;
    }
    *fdOut = fd;
    return 1;
}

// Takes over `options.listenFd` when it is 0 or more: each failure below closes it. The store and
// login pool are only borrowed; StopWeb deletes neither, and the store must still exist when
// StopWeb runs.
WebServer* StartWeb(Store* store, LoginPool* logins, const WebOptions& options, std::string* error) {
    int listenFd = options.listenFd;
    std::string tileSource;
    std::vector<AddressRange> trusted;
    for (const std::string& proxy : options.trustedProxies) {
        AddressRange range;
        if (!ParseAddressRange(proxy, &range)) {
            if (error) *error = "--trusted-proxy is an address or a network (ADDRESS/BITS): " + proxy;
            if (listenFd >= 0) close(listenFd);
            return nullptr;
        }
        trusted.push_back(range);
    }
    if (sodium_init() < 0) {
        if (error) *error = "libsodium could not be initialised";
        if (listenFd >= 0) close(listenFd);
        return nullptr;
    }
    // With "none" `tileSource` stays empty and the policy allows images from this site and data:
    // only.
    if (options.tiles != "none" && !TileSource(options.tiles, &tileSource, error)) {
        if (listenFd >= 0) close(listenFd);
        return nullptr;
    }
    // Done after the options are checked, so a bad option fails before any port is bound.
    if (listenFd < 0 && !OpenWebListenSocket(options.listen, &listenFd, error)) return nullptr;

    WebServer* web = new WebServer;
    web->store = store;
    web->logins = logins;
    web->options = options;
    web->trustedProxies = trusted;
    web->contentSecurityPolicy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:" +
        (tileSource.empty() ? std::string() : " " + tileSource) +
        "; connect-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'";
    sockaddr_storage bound;
    socklen_t boundLength = sizeof bound;
    // Asks the socket itself, since a listen port of 0 lets the kernel choose and a socket handed
    // in was bound elsewhere. If the call fails the port stays 0.
    if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0) {
        web->port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
    web->front = StartFront(web, listenFd, error);
    if (!web->front) {
        close(listenFd);
        delete web;
        return nullptr;
    }
    // Set last because the listeners wake `web->front`, which has to exist by then.
    SetPositionListener(store, OnPositionsCommitted, web);
    SetEventListener(store, OnEventsCommitted, web);
    return web;
}

// Gives 0 for a null server, and also when the bound port could not be read.
int WebListenPort(WebServer* web) { return web ? web->port : 0; }

void StopWeb(WebServer* web) {
    if (!web) return;
    // The listeners go first, as they write into `web` and wake its front; the front stops next,
    // as its requests point to `web`; only then can `web` be deleted.
    SetPositionListener(web->store, nullptr, nullptr);
    SetEventListener(web->store, nullptr, nullptr);
    StopFront(web->front);
    delete web;
}
