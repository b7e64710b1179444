// Files the page loads: its own (compiled in, each with a gzip copy made at
// build time) and Leaflet's from the system's folder (Debian's
// libjs-leaflet, and libjs-leaflet.markercluster when installed). A
// browser that takes gzip gets the compressed copy; nothing is compressed
// per request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "server/web/web_internal.h"

// 1 when the request's Accept-Encoding takes `coding` ("gzip", which
// "x-gzip" names too, or "br"), by name or as "*", and not with q=0.
int AcceptsEncoding(WebRequest* request, const char* coding) {
    const std::string accepted = RequestHeader(request, "Accept-Encoding");
    size_t start = 0;
    while (start < accepted.size()) {
        size_t end = accepted.find(',', start);
        if (end == std::string::npos) end = accepted.size();
        std::string item = accepted.substr(start, end - start);
        start = end + 1;
        std::string name, parameters;
        const size_t semicolon = item.find(';');
        name = item.substr(0, semicolon);
        if (semicolon != std::string::npos) parameters = item.substr(semicolon + 1);
        std::string bare;
        for (char c : name)
            if (!isspace(static_cast<unsigned char>(c)))
                bare += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const int named = bare == coding || (bare == "x-gzip" && strcmp(coding, "gzip") == 0);
        if (!named && bare != "*") continue;
        std::string q;
        for (char c : parameters)
            if (!isspace(static_cast<unsigned char>(c))) q += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        // q=0, q=0.0, q=0.000: refused; any other weight takes it.
        if (q.compare(0, 2, "q=") == 0 && q.find_first_not_of("0.", 2) == std::string::npos) continue;
        return 1;
    }
    return 0;
}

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

void ServeAsset(WebRequest* request, const WebAsset* asset) {
    if (asset->gzipData && AcceptsEncoding(request, "gzip")) {
        return Reply(request, 200, asset->contentType,
                     std::string(reinterpret_cast<const char*>(asset->gzipData), asset->gzipSize),
                     {{"Content-Encoding", "gzip"}, {"Vary", "Accept-Encoding"}});
    }
    Reply(request, 200, asset->contentType, std::string(reinterpret_cast<const char*>(asset->data), asset->size),
          {{"Vary", "Accept-Encoding"}});
}

// A name under the Leaflet folder: plain components only, none hidden, so
// nothing outside the folder can be named.
static int SafeRelativePath(const std::string& path) {
    if (path.empty() || path.size() > 200) return 0;
    size_t start = 0;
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

// A regular file opened for reading, with its size; -1 when there is none.
static int OpenRegular(const std::string& path, int64_t* size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return -1;
    }
    *size = static_cast<int64_t>(status.st_size);
    return fd;
}

static int EndsWith(const std::string& text, const char* end) {
    const size_t length = strlen(end);
    return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

// Debian ships each script twice, as written (leaflet.js, 431 KB) and
// minified (leaflet.min.js, 141 KB), and the minified one also compressed
// beside it (.brotli 35 KB, .gz 39 KB; the styles too): a file is answered
// with the smallest of those the browser takes, under the name the page
// asked for.
static void ServeLibraryFile(WebRequest* request, const std::string& relative) {
    if (!SafeRelativePath(relative)) return ReplyError(request, 404, "not found");
    const std::string folder = request->web->options.leafletDir + "/";
    std::string chosen = relative;
    int64_t size = 0;
    int fd = -1;
    if (EndsWith(relative, ".js") && !EndsWith(relative, ".min.js")) {
        chosen = relative.substr(0, relative.size() - 3) + ".min.js";
        fd = OpenRegular(folder + chosen, &size);
    }
    if (fd < 0) {
        chosen = relative;
        fd = OpenRegular(folder + chosen, &size);
    }
    if (fd < 0) return ReplyError(request, 404, "not found");
    HeaderList headers = {{"Cache-Control", "max-age=3600"}, {"Vary", "Accept-Encoding"}};
    static const struct {
        const char* coding;
        const char* suffix;
    } kCompressed[] = {{"br", ".brotli"}, {"gzip", ".gz"}};
    for (const auto& compressed : kCompressed) {
        if (!AcceptsEncoding(request, compressed.coding)) continue;
        int64_t packedSize = 0;
        const int packedFd = OpenRegular(folder + chosen + compressed.suffix, &packedSize);
        if (packedFd < 0) continue;
        close(fd);
        fd = packedFd;
        size = packedSize;
        headers.push_back({"Content-Encoding", compressed.coding});
        break;
    }
    Reply(request, 200, ContentTypeOf(relative), "", headers);
    request->reply.fileFd = fd;
    request->reply.fileSize = size;
}

// Debian's libjs-leaflet.markercluster puts its files in Leaflet's folder;
// the page names them under a path of their own.
static const char kLeafletPrefix[] = "/leaflet/";
static const char kMarkerClusterPrefix[] = "/leaflet.markercluster/";

int IsLibraryPath(const std::string& path) {
    return path.compare(0, strlen(kLeafletPrefix), kLeafletPrefix) == 0 ||
           path.compare(0, strlen(kMarkerClusterPrefix), kMarkerClusterPrefix) == 0;
}

void ServeLibrary(WebRequest* request) {
    const std::string& path = request->path;
    if (path.compare(0, strlen(kLeafletPrefix), kLeafletPrefix) == 0) {
        return ServeLibraryFile(request, path.substr(strlen(kLeafletPrefix)));
    }
    const std::string name = path.substr(strlen(kMarkerClusterPrefix));
    if (name.compare(0, 21, "leaflet.markercluster") != 0 && name.compare(0, 13, "MarkerCluster") != 0) {
        return ReplyError(request, 404, "not found");
    }
    ServeLibraryFile(request, name);
}
