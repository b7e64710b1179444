// `vestrel-server zone add|list|del`: the zones that reports are checked
// against for enter, leave and overspeed events.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server/commands/commands.h"
#include "server/zones/zones.h"

namespace {

const char kZoneHelp[] =
    "Usage: vestrel-server zone COMMAND [OPTIONS]\n"
    "Manages the zones that events are decided on: a device's report inside one\n"
    "is an enter event, one more than the hysteresis outside it again a leave.\n"
    "\n"
    "  zone add NAME --circle LAT,LON,METRES [--logins A,B] [--speed-limit KNOTS]\n"
    "  zone add NAME --polygon FILE.geojson [--logins A,B] [--speed-limit KNOTS]\n"
    "            a circle, or a simple polygon of at most 1,000 vertices (a GeoJSON\n"
    "            Polygon, or a Feature or FeatureCollection of one holding it; it\n"
    "            may cross the 180th meridian); for every device, or for the\n"
    "            logins named; with a speed limit of its own (overspeed events)\n"
    "  zone list  every zone\n"
    "  zone del NAME\n"
    "\n"
    "A running server uses a changed zone from its next commit on.\n"
    "Every command takes --db PATH (a SQLite file) or --postgres URL.\n";

// The longest GeoJSON file read: a polygon of 1,000 vertices with every
// digit is far below it.
const size_t kMaxGeoJsonBytes = 1 << 20;

// Returns 1 with the whole file in text. A file of exactly 1,048,576 bytes passes and one byte
// more fails; text is already filled by then, so callers use it only after a 1.
int ReadSmallFile(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return 0;
    }
    std::ostringstream all;
    all << in.rdbuf();
    *text = all.str();
    if (text->size() > kMaxGeoJsonBytes) {
        *error = path + " is larger than a zone can be (1 MiB)";
        return 0;
    }
    return 1;
}

// "48.137,11.575,200" -> the stored geometry of that circle.
int CircleFromText(const std::string& text, std::string* geometry, std::string* error) {
    double values[3];
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        // The first two numbers must end at a comma, while the third takes all that remains. In
        // "48.137,11.575,200" the commas are at 6 and 13, so the pieces start at 0, 7 and 14. A
        // missing comma gives npos, which is tested before substr uses it.
        size_t comma = i < 2 ? text.find(',', start) : text.size();
        if (comma == std::string::npos || !ParsePlainNumber(text.substr(start, comma - start), &values[i])) {
            *error = "--circle is LAT,LON,METRES (like 48.137,11.575,200), not \"" + text + "\"";
            return 0;
        }
        start = comma + 1;
    }
    *geometry = CircleGeometry(GeoPoint{values[0], values[1]}, values[2]);
    return 1;
}

// Checks the arguments and builds the zone before the store is opened, so a usage error leaves the
// store untouched. The geometry is either made from the circle's numbers or is the polygon file's
// text as read; this function does not parse that text, and an error from AddZone is reported as a
// failure.
int ZoneAdd(const std::vector<std::string>& args) {
    const std::string command = "zone add";
    const OptionSpec specs[] = {kStoreOptions[0], kStoreOptions[1], {"--circle", 1}, {"--polygon", 1},
                                {"--logins", 1},  {"--speed-limit", 1}};
    ParsedArgs parsed;
    if (!ParseArgs(command, args, specs, sizeof specs / sizeof specs[0], &parsed)) return kExitUsage;
    if (parsed.help) {
        std::fputs(kZoneHelp, stdout);
        return kExitOk;
    }
    if (parsed.words.size() != 1) return UsageError(command, "takes one zone name");
    // Equal answers mean that both options were given or neither was, so one test covers both
    // mistakes.
    if (HasOption(parsed, "--circle") == HasOption(parsed, "--polygon")) {
        return UsageError(command, "needs --circle or --polygon (one of them)");
    }
    Zone zone;
    zone.name = parsed.words[0];
    std::string error;
    if (HasOption(parsed, "--circle")) {
        // A malformed circle is a usage error, as the mistake is in the argument itself; a polygon
        // file that cannot be read is a failure of the command.
        if (!CircleFromText(OptionValue(parsed, "--circle"), &zone.geometry, &error)) return UsageError(command, error);
    } else if (!ReadSmallFile(OptionValue(parsed, "--polygon"), &zone.geometry, &error)) {
        return Failure(command, error);
    }
    if (HasOption(parsed, "--logins")) {
        zone.logins = SplitLogins(OptionValue(parsed, "--logins"));
        // Cleared so that the list applies; ZoneList shows the logins only when this is 0. A list
        // that is empty after splitting is refused, as the zone would then name nobody.
        zone.everyLogin = 0;
        if (zone.logins.empty()) return UsageError(command, "--logins names at least one login");
    }
    if (HasOption(parsed, "--speed-limit")) {
        const std::string text = OptionValue(parsed, "--speed-limit");
        // Zero is refused because ZoneList shows a limit only above 0, so a stored 0 would look
        // the same as no limit.
        if (!ParsePlainNumber(text, &zone.speedLimitKn) || zone.speedLimitKn <= 0) {
            return UsageError(command, "--speed-limit is a number of knots above 0, not \"" + text + "\"");
        }
    }
    StoreLocation location;
    if (!StoreLocationFromArgs(parsed, &location, &error)) return UsageError(command, error);
    Store* store = OpenCommandStore(location, 1, 0, &error);
    if (!store) return Failure(command, error);
    int ok = AddZone(store, &zone, &error);
    // Closed before the result is looked at, so success and failure both release the store; the
    // message is in our own string and outlives it.
    CloseStore(store);
    if (!ok) return Failure(command, error);
    std::printf("zone %s added (id %lld)\n", zone.name.c_str(), static_cast<long long>(zone.id));
    return kExitOk;
}

// Reads the shape, not the geometry text that ZoneAdd fills in, so it suits zones whose shape has
// been set, as ZoneList expects of those from ListZones.
std::string Describe(const Zone& z) {
    if (z.shape.circle) {
        return "circle " + ZoneJsonNumber(z.shape.centre.lat) + "," + ZoneJsonNumber(z.shape.centre.lon) + " " +
               ZoneJsonNumber(z.shape.radiusM) + " m";
    }
    return "polygon of " + std::to_string(z.shape.ring.size()) + " vertices";
}

int ZoneList(const std::vector<std::string>& args) {
    const std::string command = "zone list";
    ParsedArgs parsed;
    // Just the two store options are accepted here and in ZoneDel; ZoneAdd copies the same two
    // into its longer table.
    if (!ParseArgs(command, args, kStoreOptions, 2, &parsed)) return kExitUsage;
    if (parsed.help) {
        std::fputs(kZoneHelp, stdout);
        return kExitOk;
    }
    if (!parsed.words.empty()) return UsageError(command, "takes no words");
    StoreLocation location;
    std::string error;
    if (!StoreLocationFromArgs(parsed, &location, &error)) return UsageError(command, error);
    Store* store = OpenCommandStore(location, 0, 0, &error);
    if (!store) return Failure(command, error);
    std::vector<Zone> zones;
    // The zones are all read into memory first, so the store is already closed while the lines are
    // printed and a slow reader of the output does not hold it open.
    int ok = ListZones(store, &zones, &error);
    CloseStore(store);
    if (!ok) return Failure(command, error);
    for (const Zone& z : zones) {
        std::string logins = "every login";
        if (!z.everyLogin) {
            logins = "logins ";
            // Joined with commas and no spaces, as in "A,B", the form that --logins takes.
            for (size_t i = 0; i < z.logins.size(); ++i) logins += (i ? "," : "") + z.logins[i];
        }
        std::string limit = z.speedLimitKn > 0 ? ", limit " + ZoneJsonNumber(z.speedLimitKn) + " kn" : "";
        // A tab ends the name, and the shape, the logins and the limit follow, parted by a comma
        // and a space. The limit brings its own comma, so a zone without one leaves nothing
        // trailing.
        std::printf("%s\t%s, %s%s\n", z.name.c_str(), Describe(z).c_str(), logins.c_str(), limit.c_str());
    }
    // Having no zones is not an error: the line is printed and the exit code is still kExitOk.
    if (zones.empty()) std::printf("no zones\n");
    return kExitOk;
}

int ZoneDel(const std::vector<std::string>& args) {
    const std::string command = "zone del";
    ParsedArgs parsed;
    if (!ParseArgs(command, args, kStoreOptions, 2, &parsed)) return kExitUsage;
    if (parsed.help) {
        std::fputs(kZoneHelp, stdout);
        return kExitOk;
    }
    if (parsed.words.size() != 1) return UsageError(command, "takes one zone name");
    StoreLocation location;
    std::string error;
    if (!StoreLocationFromArgs(parsed, &location, &error)) return UsageError(command, error);
    Store* store = OpenCommandStore(location, 0, 0, &error);
    if (!store) return Failure(command, error);
    // Tells a name that matched nothing from a store that failed. Both end as a failure but with
    // different messages, and ok is tested first because found means something only when the call
    // worked.
    int found = 0;
    int ok = DeleteZone(store, parsed.words[0], &found, &error);
    CloseStore(store);
    if (!ok) return Failure(command, error);
    if (!found) return Failure(command, "no zone named " + parsed.words[0]);
    std::printf("zone %s deleted\n", parsed.words[0].c_str());
    return kExitOk;
}

}  // namespace

int RunZoneCommand(const std::vector<std::string>& args) {
    if (args.empty()) return UsageError("zone", "needs add, list or del");
    const std::string& sub = args[0];
    // The check for empty args above makes begin() + 1 valid. With the subcommand alone this is an
    // empty list, which ZoneList accepts and ZoneAdd and ZoneDel answer with a usage error.
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Catches help asked for in place of a subcommand; "zone add --help" goes on to ZoneAdd, which
    // prints the same text.
    if (sub == "--help" || sub == "-h" || sub == "help") {
        std::fputs(kZoneHelp, stdout);
        return kExitOk;
    }
    if (sub == "add") return ZoneAdd(rest);
    if (sub == "list") return ZoneList(rest);
    if (sub == "del") return ZoneDel(rest);
    return UsageError("zone", "unknown subcommand " + sub + " (add, list or del)");
}
