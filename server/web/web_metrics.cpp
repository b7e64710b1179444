// What an operator's monitoring asks of the server: /healthz on the page's
// address and the metrics address, /metrics on the metrics address alone.
// Neither needs a session, so the metrics address belongs on a private
// network; /healthz tells nothing but whether the store answers.
#include "server/metrics/metrics.h"
#include "server/web/web_internal.h"

namespace {

// On a worker thread: the store may be slow to say it is gone.
int RunHealth(WebRequest* request) {
    std::string error;
    if (CheckStoreHealth(request->web->store, &error)) {
        Reply(request, 200, "text/plain; charset=utf-8", "ok\n");
    } else {
        Reply(request, 503, "text/plain; charset=utf-8", "the store does not answer\n");
    }
    return 1;
}

}  // namespace

int RouteMonitoring(WebRequest* request) {
    const std::string& path = request->path;
    const int metricsOnly = request->web->options.metricsOnly;
    if (path != "/healthz" && (path != "/metrics" || !metricsOnly)) {
        if (!metricsOnly) return 0;  // the page's own routes
        ReplyError(request, 404, "not found");
        return 1;
    }
    if (request->method != "GET" && request->method != "HEAD") {
        Reply(request, 405, "text/plain; charset=utf-8", "method not allowed\n", {{"Allow", "GET, HEAD"}});
        return 1;
    }
    if (path == "/healthz")
        request->work = RunHealth;
    else
        Reply(request, 200, kMetricsContentType, RenderMetrics());
    return 1;
}
