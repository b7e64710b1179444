// The web listener: libmicrohttpd with a thread per connection, so that a
// live stream may block in its own thread until there is news (a pool
// would lose a thread to every open page), the routes, and the headers
// every reply carries.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "server/web/web_internal.h"
#include "text/iso_time.h"

// Runs the HTTP listener and carries each request from its first bytes to a queued reply.
// libmicrohttpd calls OnRequest several times for one request: the first call creates the
// WebRequest, later ones collect the body, and the last goes to Route, which picks a handler by
// method and path. Replies built here end in QueueResponse, and OnCompleted frees the request. One
// WebServer is shared by the connection threads; its options, policy and store pointer are set
// before the daemon starts. StartWeb and StopWeb register and remove the position listener around
// the daemon's life.
const char kSessionCookie[] = "vestrel_session";

// The wall clock, not a steady one, because the result is compared with session expiry times kept
// in the store, which must keep their meaning across restarts.
int64_t WebNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A missing header and an empty one both give an empty string, so callers cannot tell them apart.
std::string RequestHeader(WebRequest* request, const char* name) {
    const char* value = MHD_lookup_connection_value(request->connection, MHD_HEADER_KIND, name);
    return value ? value : "";
}

std::string QueryValue(WebRequest* request, const char* name, int* present) {
    const char* value = MHD_lookup_connection_value(request->connection, MHD_GET_ARGUMENT_KIND, name);
    // Lets a caller tell an empty value from a parameter that was not sent; ReadRange needs this
    // to choose its default login.
    if (present) *present = value != nullptr;
    return value ? value : "";
}

std::string PeerAddress(WebRequest* request) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(request->connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    // An empty string is the answer when the peer is unknown, and also for an address family other
    // than the two below.
    if (!info || !info->client_addr) return "";
    char text[INET6_ADDRSTRLEN] = "";
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    } else if (address->sa_family == AF_INET6) {
        const in6_addr* v6 = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        // Such an address is 12 bytes of fixed prefix followed by the 4 bytes of an IPv4 address.
        // Printing only those four gives the same text as for a plain IPv4 peer.
        if (IN6_IS_ADDR_V4MAPPED(v6)) {
            inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(v6) + 12, text, sizeof text);
        } else {
            inet_ntop(AF_INET6, v6, text, sizeof text);
        }
    }
    return text;
}

int ReachedOverHttps(WebRequest* request) {
    std::string proto = RequestHeader(request, "X-Forwarded-Proto");
    for (char& c : proto) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The whole value has to match, in either case of letters: "HTTPS" gives 1, while a missing
    // header or a list such as "https, http" gives 0.
    return proto == "https";
}

// Takes over the caller's reference to the response, whether or not queueing succeeds, so callers
// add their own headers first and do not touch it afterwards. A null response gives MHD_NO, which
// makes libmicrohttpd close the connection.
MHD_Result QueueResponse(WebRequest* request, unsigned status, MHD_Response* response) {
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Security-Policy", request->web->contentSecurityPolicy.c_str());
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    // Adding a header does not replace an earlier one of the same name, so the default is added
    // only when the caller chose no caching rule, as ServeLeaflet does.
    if (!MHD_get_response_header(response, "Cache-Control")) {
        MHD_add_response_header(response, "Cache-Control", "no-store");
    }
    MHD_Result result = MHD_queue_response(request->connection, status, response);
    // Gives up only our reference. A queued response is kept by the connection until it has been
    // sent, and a stream's free callback runs when the last reference goes.
    MHD_destroy_response(response);
    return result;
}

MHD_Result Reply(WebRequest* request, unsigned status, const std::string& contentType, const std::string& body,
                 const HeaderList& headers) {
    // The body is copied because the caller's string may be gone before the connection thread has
    // sent it.
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    if (!contentType.empty()) MHD_add_response_header(response, "Content-Type", contentType.c_str());
    for (const auto& header : headers) {
        MHD_add_response_header(response, header.first.c_str(), header.second.c_str());
    }
    return QueueResponse(request, status, response);
}

MHD_Result ReplyJson(WebRequest* request, unsigned status, const std::string& json, const HeaderList& headers) {
    return Reply(request, status, "application/json; charset=utf-8", json + "\n", headers);
}

// The message may repeat text from the request, such as a time that could not be parsed, so it is
// escaped as a JSON string and not pasted in.
MHD_Result ReplyError(WebRequest* request, unsigned status, const std::string& message) {
    return ReplyJson(request, status, "{\"error\":" + JsonText(message) + "}");
}

// The arguments ask for one line without indentation and leave non-ASCII characters as UTF-8. The
// replace handler matters: the default one throws on invalid UTF-8, and an exception must not
// escape into libmicrohttpd's C code.
std::string JsonText(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// With 50000 bytes pending and a capacity of 32768, the first call copies 32768 and moves the
// offset; the second copies the other 17232, then clears both text and offset. Text appended in
// between simply follows what is still waiting.
size_t TakePendingText(PendingText* pending, char* buffer, size_t capacity) {
    size_t length = pending->text.size() - pending->offset;
    if (length > capacity) length = capacity;
    memcpy(buffer, pending->text.data() + pending->offset, length);
    pending->offset += length;
    if (pending->offset == pending->text.size()) {
        pending->text.clear();
        pending->offset = 0;
    }
    return length;
}

// The sender's address is left out, so browsers do not receive it. A speed or coordinate that is
// not a finite number is written as null, since JSON has no form for it.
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

static MHD_Result ServeAsset(WebRequest* request, const WebAsset* asset) {
    // The bytes are compiled into the program and outlive every response, so libmicrohttpd may use
    // them without a copy.
    MHD_Response* response = MHD_create_response_from_buffer(
        asset->size, const_cast<unsigned char*>(asset->data), MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, "Content-Type", asset->contentType);
    return QueueResponse(request, MHD_HTTP_OK, response);
}

// A name under the Leaflet folder: plain components only, none hidden, so
// nothing outside the folder can be named.
static int SafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 200) return 0;
    size_t start = 0;
    // The bound includes the size itself, so that the empty component after a trailing slash is
    // seen: for "images/" the second round starts at 7, equal to the size, and is refused.
    // "images/layers.png" passes as two components.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // An empty component covers a leading, doubled or trailing slash. A leading dot covers
        // hidden files as well as "." and "..".
        if (end == start || path[start] == '.') return 0;
        for (size_t i = start; i < end; ++i) {
            char c = path[i];
            if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return 0;
        }
        start = end + 1;
    }
    return 1;
}

static MHD_Result ServeLeaflet(WebRequest* request, const std::string& relative) {
    if (!SafeRelativePath(relative)) return ReplyError(request, MHD_HTTP_NOT_FOUND, "not found");
    std::string full = request->web->options.leafletDir + "/" + relative;
    int fd = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReplyError(request, MHD_HTTP_NOT_FOUND, "not found");
    struct stat status;
    // Asks about the open descriptor, not the name, so the size and type belong to the very file
    // that is sent. The type matters because a directory can also be opened for reading.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return ReplyError(request, MHD_HTTP_NOT_FOUND, "not found");
    }
    // On success the response owns the descriptor and closes it when destroyed; only on failure is
    // it closed here.
    MHD_Response* response = MHD_create_response_from_fd(static_cast<uint64_t>(status.st_size), fd);
    if (!response) {
        close(fd);
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", ContentTypeOf(relative));
    // Set before QueueResponse, which would otherwise add no-store and make browsers load the
    // library again with each page.
    MHD_add_response_header(response, "Cache-Control", "max-age=3600");
    return QueueResponse(request, MHD_HTTP_OK, response);
}

// ---- Routes ----

typedef MHD_Result (*SessionHandler)(WebRequest* request, const WebSession& session);

// Read by both RouteRead and IsReadPath, so a new row gets its route, the session check and the
// 405 answer to other methods together.
static const struct {
    const char* path;
    SessionHandler handler;
} kApiReads[] = {
    {"/api/devices", HandleDevices},
    {"/api/positions", HandlePositions},
    {"/api/export", HandleExport},
    {"/api/live", HandleLive},
};

// Separates a store that could not be asked (503) from a missing or expired session (401), so that
// an outage does not look like a log-out. The session lives on this stack frame; a handler whose
// reply goes on after it returns must copy what it needs, as HandleLive does.
static MHD_Result WithSession(WebRequest* request, SessionHandler handler) {
    WebSession session;
    int storeFailed = 0;
    if (!FindSession(request, &session, &storeFailed)) {
        if (storeFailed) return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
        return ReplyError(request, MHD_HTTP_UNAUTHORIZED, "not logged in or the session has expired");
    }
    return handler(request, session);
}

static MHD_Result Redirect(WebRequest* request, const char* location) {
    // See Other makes the browser fetch the new location with GET, whatever the method was.
    return Reply(request, MHD_HTTP_SEE_OTHER, "text/plain; charset=utf-8", "", {{"Location", location}});
}

static MHD_Result RouteRead(WebRequest* request) {
    const std::string& path = request->path;
    if (path == "/" || path == "/index.html") {
        WebSession session;
        int storeFailed = 0;
        // A person opening the page is sent to the log-in form, whereas the API paths answer 401
        // for the script to handle.
        if (!FindSession(request, &session, &storeFailed)) {
            if (storeFailed) return ReplyError(request, MHD_HTTP_SERVICE_UNAVAILABLE, "the store is unavailable");
            return Redirect(request, "/login");
        }
        return ServeAsset(request, FindWebAsset("/map.html"));
    }
    // This path and the next are answered without a session check in this function: the form is
    // needed before there is a session.
    if (path == "/login") return ServeAsset(request, FindWebAsset("/login.html"));
    if (path == "/api/session") return HandleSessionInfo(request);
    for (const auto& route : kApiReads) {
        if (path == route.path) return WithSession(request, route.handler);
    }
    // The prefix is 9 characters long, so "/leaflet/leaflet.js" passes on "leaflet.js", and the
    // bare prefix passes on an empty name, which is refused.
    if (path.compare(0, 9, "/leaflet/") == 0) return ServeLeaflet(request, path.substr(9));
    const WebAsset* asset = FindWebAsset(path);
    // The two pages are served only through their routes above. Without this exclusion the map
    // page could be fetched by its file name, past the session check.
    if (asset && path != "/map.html" && path != "/login.html") return ServeAsset(request, asset);
    return ReplyError(request, MHD_HTTP_NOT_FOUND, "not found");
}

// Asked only after the method has been turned down, to choose between 404 and 405.
static int IsReadPath(const std::string& path) {
    if (path == "/" || path == "/login" || path == "/api/session") return 1;
    for (const auto& route : kApiReads) {
        if (path == route.path) return 1;
    }
    return path.compare(0, 9, "/leaflet/") == 0 || FindWebAsset(path) != nullptr;
}

// GET and HEAD go to RouteRead, except on the two POST paths, where they get 405. Anything else is
// 404 for an unknown path and 405 with the fitting Allow header for a known one: DELETE on
// "/api/devices" is told "GET, HEAD".
static MHD_Result Route(WebRequest* request) {
    const std::string& method = request->method;
    const std::string& path = request->path;
    int postPath = path == "/api/login" || path == "/api/logout";
    if (method == "GET" || method == "HEAD") {
        if (postPath) {
            return Reply(request, MHD_HTTP_METHOD_NOT_ALLOWED, "application/json; charset=utf-8",
                         "{\"error\":\"use POST\"}\n", {{"Allow", "POST"}});
        }
        return RouteRead(request);
    }
    if (method == "POST" && postPath) {
        // Comes before either handler, because a browser may send its cookies with a form posted
        // from another site, which could then log the user out.
        if (!SameOriginPost(request)) {
            return ReplyError(request, MHD_HTTP_FORBIDDEN, "cross-site request refused");
        }
        if (request->bodyTooLarge) return ReplyError(request, MHD_HTTP_CONTENT_TOO_LARGE, "body too large");
        return path == "/api/login" ? HandleLogin(request) : HandleLogout(request);
    }
    if (!postPath && !IsReadPath(path)) return ReplyError(request, MHD_HTTP_NOT_FOUND, "not found");
    return Reply(request, MHD_HTTP_METHOD_NOT_ALLOWED, "application/json; charset=utf-8",
                 "{\"error\":\"method not allowed\"}\n", {{"Allow", postPath ? "POST" : "GET, HEAD"}});
}

static MHD_Result OnRequest(void* context, MHD_Connection* connection, const char* url, const char* method,
                            const char* /*version*/, const char* uploadData, size_t* uploadSize,
                            void** requestContext) {
    // This pointer is how the calls for one request find each other; it is null only on the first,
    // when the headers have been read but not the body.
    WebRequest* request = static_cast<WebRequest*>(*requestContext);
    if (!request) {
        request = new WebRequest;
        request->web = static_cast<WebServer*>(context);
        request->connection = connection;
        request->method = method ? method : "";
        request->path = url ? url : "";
        *requestContext = request;
        // A body announced over the limit is refused before it is read;
        // one sent in chunks is cut at the limit and refused at its end.
        const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Content-Length");
        // A body of exactly 8192 bytes is still accepted. A chunked request has no such header and
        // is measured piece by piece below.
        if (length && strtoull(length, nullptr, 10) > kMaxBodyBytes) {
            return ReplyError(request, MHD_HTTP_CONTENT_TOO_LARGE, "body too large");
        }
        // Returning without a reply asks libmicrohttpd to go on; it calls again for each piece of
        // body and once more, with size 0, at the end.
        return MHD_YES;
    }
    if (*uploadSize) {
        // With 8000 bytes held, a piece of 500 would make 8500, so it is dropped and the flag set.
        // The flag is not cleared again, so a smaller piece that still fits cannot make a cut body
        // look complete. The size is set to 0 in both cases to mark the piece as consumed;
        // otherwise it would be offered again.
        if (request->body.size() + *uploadSize > kMaxBodyBytes) {
            request->bodyTooLarge = 1;
        } else {
            request->body.append(uploadData, *uploadSize);
        }
        *uploadSize = 0;
        return MHD_YES;
    }
    return Route(request);
}

static void OnCompleted(void* /*context*/, MHD_Connection* /*connection*/, void** requestContext,
                        MHD_RequestTerminationCode /*code*/) {
    // Also runs when the connection breaks off early. Deleting a null pointer does nothing, so a
    // request that never reached OnRequest needs no special case.
    delete static_cast<WebRequest*>(*requestContext);
    *requestContext = nullptr;
}

// ---- Start and stop ----

// "HOST:PORT" or "[V6]:PORT" to a socket address.
static int ParseListen(const std::string& listen, sockaddr_storage* address, std::string* error) {
    // The last colon separates the port, because an IPv6 address has colons of its own.
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos || colon + 1 == listen.size()) {
        if (error) *error = "the web listen address must be ADDRESS:PORT: " + listen;
        return 0;
    }
    std::string host = listen.substr(0, colon);
    std::string port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    for (char c : port) {
        // The length test can sit inside the loop because the port is known to have at least one
        // character.
        if (!isdigit(static_cast<unsigned char>(c)) || port.size() > 5) {
            if (error) *error = "the web listen port is not a number: " + listen;
            return 0;
        }
    }
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The passive flag takes effect only for a null host: ":8080" listens on every local address.
    // The other flag keeps the port from being looked up as a service name.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int status = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 || !found) {
        if (error) *error = "the web listen address cannot be resolved: " + listen;
        return 0;
    }
    memset(address, 0, sizeof *address);
    // The name may resolve to several addresses; only the first is used. The storage type has room
    // for either family.
    memcpy(address, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    return 1;
}

// The tile server's origin for the content security policy: its scheme and
// host, a "{s}" subdomain as a wildcard.
static int TileSource(const std::string& tiles, std::string* source, std::string* error) {
    size_t scheme = tiles.find("://");
    // Without a scheme the prefix is empty, and the test below refuses the template before any
    // offset is taken from it.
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
    // A template host "{s}.HOST" becomes "*.HOST". The placeholder is accepted only at the start;
    // elsewhere its brace fails the character check.
    if (host.compare(0, 3, "{s}") == 0) host = "*" + host.substr(3);
    // The host goes into a response header as it stands. A space or semicolon would end the source
    // there and start another one, or another directive, so only characters of a host and port are
    // let through.
    for (char c : host) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '*' &&
            c != '[' && c != ']') {
            if (error) *error = "--tiles has a host that a browser's policy cannot name: " + tiles;
            return 0;
        }
    }
    // Searching from index 1 permits a wildcard as the first character only, the one place where
    // the policy syntax allows it.
    if (host.empty() || host.find('*', 1) != std::string::npos) {
        if (error) *error = "--tiles has a host that a browser's policy cannot name: " + tiles;
        return 0;
    }
    *source = prefix + "://" + host;
    return 1;
}

// One thread per connection, so the total stays in the hundreds. One
// address may hold only a part of it, so that half-sent requests or open
// live streams from one peer cannot shut every other browser out. The
// idle time-out is all libmicrohttpd offers against slow requests: it
// restarts with every byte, and it has no deadline for a request's headers.
const unsigned kWebConnectionLimit = 512;
// An eighth of the total, so eight addresses at their limit (8 * 64) fill the listener. An open
// live stream counts for as long as it lasts.
const unsigned kWebConnectionsPerAddress = 64;

WebServer* StartWeb(Store* store, const WebOptions& options, std::string* error) {
    // The call returns 1 when the library was already initialised, so only a negative result is a
    // failure.
    if (sodium_init() < 0) {
        if (error) *error = "libsodium could not be initialised";
        return nullptr;
    }
    std::string tileSource;
    // With "none" the source stays empty and the policy below names no outside host for images.
    if (options.tiles != "none" && !TileSource(options.tiles, &tileSource, error)) return nullptr;
    sockaddr_storage address;
    if (!ParseListen(options.listen, &address, error)) return nullptr;

    WebServer* web = new WebServer;
    web->store = store;
    web->options = options;
    // Everything not listed is forbidden by default-src, and inline scripts and styles are not
    // listed, so the pages must load theirs as files from this server. The text depends only on
    // the options and is therefore built once.
    web->contentSecurityPolicy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:" +
        (tileSource.empty() ? std::string() : " " + tileSource) +
        "; connect-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'";
    // Polling is used instead of select, which cannot handle descriptors numbered 1024 or higher.
    // The per-connection mode requires the internal polling thread.
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
                     MHD_USE_ERROR_LOG;
    // The socket family must match the address passed with MHD_OPTION_SOCK_ADDR.
    if (address.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
    // Registered before the daemon starts, so that no commit is missed between a browser's first
    // request and the listener being in place.
    SetPositionListener(store, OnPositionsCommitted, web);
    // The port argument is 0 because the socket address carries the port. The options are variadic
    // and are not converted, so the numbers have to be of type unsigned int. The 60 second
    // time-out must stay above the 15 second keep-alive of web_live.cpp, or quiet live streams
    // would be dropped.
    web->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &OnRequest, web,
                                   MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
                                   MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, web,
                                   MHD_OPTION_CONNECTION_TIMEOUT, 60u,
                                   MHD_OPTION_CONNECTION_LIMIT, kWebConnectionLimit,
                                   MHD_OPTION_PER_IP_CONNECTION_LIMIT, kWebConnectionsPerAddress,
                                   MHD_OPTION_END);
    if (!web->daemon) {
        // The listener's context is the object deleted below, so it is removed first.
        SetPositionListener(store, nullptr, nullptr);
        if (error) *error = "cannot listen for the web page on " + options.listen + ": " + strerror(errno);
        delete web;
        return nullptr;
    }
    // Asks the daemon for the real port, which differs from the configured one when that was 0.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(web->daemon, MHD_DAEMON_INFO_BIND_PORT);
    web->port = info ? info->port : 0;
    return web;
}

int WebListenPort(WebServer* web) { return web ? web->port : 0; }

// The order matters. The listener goes first, because its context is about to be freed; StopLive
// then wakes the streams blocked in their threads, so that stopping the daemon, which waits for
// those threads, need not wait for a keep-alive. Only then is the object deleted. The store must
// still be open, since the listener is removed from it. Null is accepted and does nothing.
void StopWeb(WebServer* web) {
    if (!web) return;
    SetPositionListener(web->store, nullptr, nullptr);
    StopLive(web);
    MHD_stop_daemon(web->daemon);
    delete web;
}
