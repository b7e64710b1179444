// GET /api/zones for every session (an account sees the zones that apply to
// it); POST (a new zone) and DELETE ?name= for administrators, from the
// site's own pages only.
#include "server/web/web_internal.h"
#include "server/zones/json_value.h"

namespace {

// Logins are compared whole and case-sensitively. A zone with everyLogin 0 and an empty list
// applies to nobody.
int AppliesTo(const Zone& zone, const std::string& login) {
    if (zone.everyLogin) return 1;
    for (const std::string& l : zone.logins) {
        if (l == login) return 1;
    }
    return 0;
}

// On 0 the refusal has already been sent, so the caller must return without replying again. On 1
// the session is filled in and belongs to an administrator.
int RequireAdmin(WebRequest* request, WebSession* session) {
    int storeFailed = 0;
    if (!FindSession(request, session, &storeFailed)) {
        if (storeFailed) ReplyError(request, 503, "the store is unavailable");
        else ReplyError(request, 401, "not logged in or the session has expired");
        return 0;
    }
    if (!session->admin) {
        ReplyError(request, 403, "only an administrator changes zones");
        return 0;
    }
    return 1;
}

// The body of a POST: {"name", "geometry", "logins": [..] | null,
// "speedLimitKn": x | null}; 0 with the reason for anything else.
int ReadZoneBody(const std::string& body, Zone* zone, std::string* error) {
    // Fields are written to the zone as they pass, so after a 0 it may be half filled and has to
    // be thrown away. Members other than these four are ignored.
    JsonValue root;
    if (!ParseJson(body, &root, error)) return 0;
    const JsonValue* name = JsonMember(root, "name");
    const JsonValue* geometry = JsonMember(root, "geometry");
    const JsonValue* logins = JsonMember(root, "logins");
    const JsonValue* limit = JsonMember(root, "speedLimitKn");
    if (!name || name->type != JsonValue::kString) {
        *error = "a zone has a \"name\"";
        return 0;
    }
    if (!geometry || geometry->type != JsonValue::kObject) {
        *error = "a zone has a \"geometry\" (GeoJSON)";
        return 0;
    }
    zone->name = name->text;
    // Checked and written out canonically by the store.
    zone->geometry = WriteJson(*geometry);
    // A missing "logins" and an explicit null both mean every login. An empty array differs: it
    // leaves everyLogin at 0 with no logins, which matches no account.
    zone->everyLogin = 1;
    if (logins && logins->type != JsonValue::kNull) {
        if (logins->type != JsonValue::kArray) {
            *error = "\"logins\" is an array of logins or null";
            return 0;
        }
        zone->everyLogin = 0;
        for (const JsonValue& l : logins->items) {
            if (l.type != JsonValue::kString || l.text.empty()) {
                *error = "\"logins\" is an array of logins or null";
                return 0;
            }
            zone->logins.push_back(l.text);
        }
    }
    if (limit && limit->type != JsonValue::kNull) {
        // Written as !(x > 0) so that a NaN is refused along with zero and negatives.
        if (limit->type != JsonValue::kNumber || !(limit->number > 0)) {
            *error = "\"speedLimitKn\" is a number of knots above 0, or null";
            return 0;
        }
        zone->speedLimitKn = limit->number;
    }
    return 1;
}

}  // namespace

// The geometry is spliced in unquoted, so it must already be valid JSON text; the name and logins
// go through JsonText for quoting. The "logins" and "speedLimitKn" members use null just as
// ReadZoneBody accepts it.
std::string ZoneJson(const Zone& zone) {
    std::string out = "{\"id\":" + std::to_string(zone.id) + ",\"name\":" + JsonText(zone.name) +
                      ",\"shape\":\"" + (zone.shape.circle ? "circle" : "polygon") + "\",\"geometry\":" + zone.geometry +
                      ",\"logins\":";
    if (zone.everyLogin) {
        out += "null";
    } else {
        out += '[';
        for (size_t i = 0; i < zone.logins.size(); ++i) out += (i ? "," : "") + JsonText(zone.logins[i]);
        out += ']';
    }
    // A limit of 0 or less stands for no limit and is written as null.
    out += ",\"speedLimitKn\":" + (zone.speedLimitKn > 0 ? ZoneJsonNumber(zone.speedLimitKn) : std::string("null"));
    return out + "}";
}

void HandleZones(WebRequest* request, const WebSession& session) {
    std::vector<Zone> zones;
    if (!ListZones(request->web->store, &zones, nullptr)) return ReplyError(request, 503, "the store is unavailable");
    std::string body = "{\"zones\":[";
    int first = 1;
    for (Zone& zone : zones) {
        if (!session.admin) {
            if (!AppliesTo(zone, session.login)) continue;
            // Another account's login is not told.
            if (!zone.everyLogin) zone.logins = {session.login};
        }
        // The comma depends on what has been written and not on the loop position, since zones
        // that don't apply are skipped and the first one sent may come late in the list.
        if (!first) body += ',';
        body += ZoneJson(zone);
        first = 0;
    }
    ReplyJson(request, 200, body + "]}");
}

// Every path sends its reply before returning 1. The administrator check comes first, so nobody
// else learns whether a zone name exists. Any method other than DELETE is handled as adding a
// zone.
int HandleZoneChange(WebRequest* request) {
    WebSession session;
    if (!RequireAdmin(request, &session)) return 1;
    Store* store = request->web->store;
    std::string error;
    if (request->method == "DELETE") {
        int present = 0;
        const std::string name = QueryValue(request, "name", &present);
        if (!present || name.empty()) {
            ReplyError(request, 400, "DELETE /api/zones?name=NAME");
            return 1;
        }
        int found = 0;
        if (!DeleteZone(store, name, &found, &error)) {
            ReplyError(request, 503, "the store is unavailable");
        } else if (!found) {
            ReplyError(request, 404, "no such zone");
        } else {
            ReplyJson(request, 200, "{\"deleted\":" + JsonText(name) + "}");
        }
        return 1;
    }
    Zone zone;
    // CheckZone runs only on a body that was read completely, and error holds the reason from
    // whichever step refused. That text goes to the client, unlike a store failure's, which is
    // replaced by a fixed message.
    if (!ReadZoneBody(request->body, &zone, &error) || !CheckZone(&zone, &error)) {
        ReplyError(request, 400, error);
        return 1;
    }
    // The 409 hangs on the word "exists" in the error text: rewording that message in the store
    // would turn a name clash into a 503.
    if (!AddZone(store, &zone, &error)) {
        // CheckZone passed: what is left is a name in use, or the store.
        if (error.find("exists") != std::string::npos) ReplyError(request, 409, error);
        else ReplyError(request, 503, "the store is unavailable");
        return 1;
    }
    // Built from the same object AddZone was given by pointer, so whatever that call sets in it
    // appears in the reply.
    ReplyJson(request, 201, ZoneJson(zone));
    return 1;
}
