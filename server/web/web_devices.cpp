// GET /api/devices: every account the session may see, with its newest
// position and whether it is reporting, silent or has never reported.
// Two reads however many accounts there are: the accounts and the newest
// position of each login, joined in memory in one pass.
#include <string>
#include <unordered_map>
#include <vector>

#include "server/web/web_internal.h"
#include "text/clock.h"

// Reporting while the newest report is at most two intervals old: one
// missed report is not yet silence.
static const char* DeviceStatus(const Account& account, const Position* last, int64_t nowMs) {
    if (!last) return "never";
    const int64_t allowedMs = 2 * static_cast<int64_t>(account.intervalS) * 1000;
    return nowMs - last->receivedMs <= allowedMs ? "reporting" : "silent";
}

static void AppendDevice(const Account& account, const Position* last, int64_t nowMs, std::string* out) {
    *out += "{\"login\":" + JsonText(account.login) + ",\"status\":\"" + DeviceStatus(account, last, nowMs) +
            "\",\"intervalS\":" + std::to_string(account.intervalS) +
            ",\"lastMs\":" + (last ? std::to_string(last->receivedMs) : "null") +
            ",\"last\":" + (last ? PositionJson(*last) : "null") + ",\"hemisphere\":\"" + (account.south ? "S" : "N") +
            "\",\"meridian\":\"" + (account.west ? "W" : "E") + "\"}";
}

void HandleDevices(WebRequest* request, const WebSession& session) {
    Store* store = request->web->store;
    std::vector<Account> accounts;
    std::vector<Position> latest;
    int ok = 1;
    if (session.admin) {
        ok = ListAccounts(store, &accounts, nullptr);
    } else {
        Account own;
        int found = 0;
        ok = GetAccount(store, session.login, &own, &found, nullptr);
        if (found) accounts.push_back(own);
    }
    if (ok) ok = LatestPositions(store, session.admin ? "" : session.login, &latest, nullptr);
    if (!ok) return ReplyError(request, 503, "the store is unavailable");

    const int64_t nowMs = WallClockMs();
    std::string body = "{\"serverMs\":" + std::to_string(nowMs) + ",\"devices\":[";
    body.reserve(body.size() + accounts.size() * 320);
    // By login, not by a merge of the two orders: a PostgreSQL collation
    // need not sort as bytes do. Positions of a deleted account are not a
    // device any more and are passed over.
    std::unordered_map<std::string, const Position*> lastOf;
    lastOf.reserve(latest.size());
    for (const Position& position : latest) lastOf[position.login] = &position;
    for (size_t i = 0; i < accounts.size(); ++i) {
        const Account& account = accounts[i];
        const auto found = lastOf.find(account.login);
        const Position* last = found == lastOf.end() ? nullptr : found->second;
        if (i) body += ',';
        AppendDevice(account, last, nowMs, &body);
    }
    body += "]}";
    ReplyJson(request, 200, body);
}
