// `vestrel-server export`: one account's positions over a time range, as a
// file or on standard output.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/commands/commands.h"
#include "server/export/export.h"
#include "text/iso_time.h"

namespace {

const char kExportHelp[] =
    "Usage: vestrel-server export --login LOGIN --from TIME --to TIME --format gpx|geojson|csv\n"
    "                             [--output FILE] [--db PATH | --postgres URL]\n"
    "       vestrel-server export --format events|events-geojson --from TIME --to TIME\n"
    "                             [--login LOGIN] [--kind KIND] [--output FILE] ...\n"
    "Writes the positions that the account LOGIN reported from TIME to TIME (the\n"
    "second one excluded) to FILE, or to standard output. (--user, the old name\n"
    "of --login, is still taken.)\n"
    "\n"
    "TIME is UTC or carries its offset: 2026-12-24T15:04Z, 2026-12-24T15:04:05.250Z,\n"
    "2026-12-24T16:04+01:00, or a day, 2026-12-24: --from takes the day's start,\n"
    "--to its end, so --from 2026-12-01 --to 2026-12-31 is all of December.\n"
    "\n"
    "  gpx       GPX 1.1: one track, one segment; speed in knots as sent, in\n"
    "            <vestrel:speed_knots> (GPX's own speed would be metres a second)\n"
    "  geojson   RFC 7946: a FeatureCollection with the track as one LineString\n"
    "            and a Point per position (properties login, time, speed in knots)\n"
    "  csv       time,login,latitude,longitude,speed_knots,address (RFC 4180)\n"
    "\n"
    "The events (of every device, or of LOGIN; of every kind, or of KIND: enter,\n"
    "leave, overspeed, silent, back) from TIME to TIME:\n"
    "  events          CSV: id,time,login,kind,zone_id,zone,latitude,longitude,\n"
    "                  speed_knots,position_id (a silent event has no position)\n"
    "  events-geojson  a FeatureCollection of Points, each event's JSON as its\n"
    "                  properties (a silent event's geometry is null)\n";

const int64_t kDayMs = 86400000;

// What WriteToFile gets through its context pointer. `failed` is the errno of a failed write, 0
// while there is none, and it outlives the export call so that the command can name the cause.
struct FileSink {
    FILE* file;
    int failed;
};

// Handed to WriteExport and WriteEventExport as the place their bytes go; 0 tells them the write
// failed.
int WriteToFile(void* context, const char* bytes, size_t length) {
    FileSink* sink = static_cast<FileSink*>(context);
    if (std::fwrite(bytes, 1, length, sink->file) != length) {
        // A short write that left errno at 0 is recorded as EIO, since 0 in `failed` would read as
        // success.
        sink->failed = errno ? errno : EIO;
        return 0;
    }
    return 1;
}

}  // namespace

int RunExportCommand(const std::vector<std::string>& args) {
    const std::string command = "export";
    const OptionSpec specs[] = {kStoreOptions[0], kStoreOptions[1], {"--login", 1, 0, "--user"},
                                {"--from", 1},    {"--to", 1},      {"--format", 1},
                                {"--output", 1},  {"--kind", 1}};
    ParsedArgs parsed;
    if (!ParseArgs(command, args, specs, sizeof specs / sizeof specs[0], &parsed)) return kExitUsage;
    if (parsed.help) {
        std::fputs(kExportHelp, stdout);
        return kExitOk;
    }
    if (!parsed.words.empty()) return UsageError(command, "unexpected " + parsed.words[0]);
    EventExportFormat eventFormat = kEventsCsv;
    // Settled before the required options are checked, because an events format makes --login
    // optional. A missing --format comes through here as "" and is reported by the loop.
    const int events = ParseEventExportFormat(OptionValue(parsed, "--format"), &eventFormat);
    for (const char* required : {"--login", "--from", "--to", "--format"})
        if (!HasOption(parsed, required) && !(events && std::strcmp(required, "--login") == 0))
            return UsageError(command, std::string("needs ") + required);

    const std::string login = OptionValue(parsed, "--login");
    // The loop above tests presence only, so "--login=" gets this far.
    if (login.empty() && !events) return UsageError(command, "--login needs a login");
    const std::string kind = OptionValue(parsed, "--kind");
    if (HasOption(parsed, "--kind") && !events) return UsageError(command, "--kind is for --format events");
    if (HasOption(parsed, "--kind") && kind != "enter" && kind != "leave" && kind != "overspeed" &&
        kind != "silent" && kind != "back")
        return UsageError(command, "--kind is enter, leave, overspeed, silent or back, not \"" + kind + "\"");
    ExportFormat format = kExportCsv;
    if (!events && !ParseExportFormat(OptionValue(parsed, "--format"), &format))
        return UsageError(command, "--format is gpx, geojson, csv, events or events-geojson, not \"" +
                                       OptionValue(parsed, "--format") + "\"");
    int64_t fromMs = 0;
    int64_t toMs = 0;
    int toIsDate = 0;
    if (!ParseIsoTime(OptionValue(parsed, "--from"), &fromMs))
        return UsageError(command, "--from is not a time like 2026-12-24 or 2026-12-24T15:04Z: \"" +
                                       OptionValue(parsed, "--from") + "\"");
    if (!ParseIsoTime(OptionValue(parsed, "--to"), &toMs, &toIsDate))
        return UsageError(command, "--to is not a time like 2026-12-24 or 2026-12-24T15:04Z: \"" +
                                       OptionValue(parsed, "--to") + "\"");
    if (toIsDate) toMs += kDayMs;  // a day given as the end is included whole
    // Tested after the day is added: --from 2026-12-24T15:04Z --to 2026-12-24 is valid and covers
    // the rest of that day, though midnight at its start lies before 15:04. Equal times pass too,
    // as an empty range.
    if (toMs < fromMs) return UsageError(command, "--to is before --from");

    StoreLocation location;
    std::string error;
    if (!StoreLocationFromArgs(parsed, &location, &error)) return UsageError(command, error);
    // Opened only once the whole command line is known to be good. The zeros mean that a missing
    // SQLite file is an error and that no migration is asked for. From here on each early return
    // has to close the store.
    Store* store = OpenCommandStore(location, 0, 0, &error);
    if (!store) return Failure(command, error);
    Account account;
    int found = 0;
    if (!GetAccount(store, login, &account, &found, &error)) {
        CloseStore(store);
        return Failure(command, error);
    }
    // An events export goes ahead without an account, as its login is only a filter and may be
    // empty.
    if (!found && !events) {
        // Positions of a deleted account may remain; export them all the same.
        PositionQuery query;
        query.login = login;
        query.fromMs = fromMs;
        query.toMs = toMs;
        query.limit = 1;
        std::vector<Position> probe;
        if (!ReadPositions(store, query, &probe, &error)) {
            CloseStore(store);
            return Failure(command, error);
        }
        // Neither an account nor a position in the range: an error, so that a mistyped login does
        // not come out as an empty file that looks like a good export.
        if (probe.empty()) {
            CloseStore(store);
            return Failure(command, "no account " + login + ", and no positions of it in that range");
        }
    }

    // A file is written beside its name and renamed at the end, so a failed
    // export never leaves a truncated file under the name asked for; a
    // device or pipe (/dev/stdout, a FIFO) is written as it is.
    const std::string output = OptionValue(parsed, "--output");
    struct stat target;
    // `direct` is 1 for standard output and for an existing target that is not a regular file.
    // When stat fails, as for a new name, it stays 0 and the partial file is used.
    const int direct = output.empty() || output == "-" ||
                       (stat(output.c_str(), &target) == 0 && !S_ISREG(target.st_mode));
    // Put in the same folder as the target, so the rename stays within one file system. Unused
    // when `direct` is 1.
    const std::string partial = output + ".partial";
    FileSink sink = {stdout, 0};
    if (!output.empty() && output != "-") {
        const std::string& path = direct ? output : partial;
        // "wb" also empties a partial file left behind by an interrupted run.
        sink.file = std::fopen(path.c_str(), "wb");
        if (!sink.file) {
            // Closing the store may change errno (a busy lock when a server
            // has the database open).
            const int why = errno;
            CloseStore(store);
            return Failure(command, "cannot write " + path + ": " + std::strerror(why));
        }
    }
    // Opening the store and the file may leave errno set even on success; without this,
    // WriteToFile could report that stale value for a short write.
    errno = 0;
    int ok = 0;
    if (events) {
        EventQuery query;
        query.login = login;
        query.kind = kind;
        query.fromMs = fromMs;
        query.toMs = toMs;
        ok = WriteEventExport(store, query, eventFormat, WriteToFile, &sink, &error);
    } else {
        ok = WriteExport(store, login, fromMs, toMs, format, WriteToFile, &sink, &error);
    }
    CloseStore(store);
    // The last bytes may still sit in the stdio buffer, so a full disk can show up only here. For
    // standard output, which is not closed below, this is the final check.
    if (ok && std::fflush(sink.file) != 0) {
        sink.failed = errno;
        ok = 0;
    }
    // The system's reason for the failed write replaces whatever message the export call left in
    // `error`.
    if (sink.failed) error = std::string("cannot write the export: ") + std::strerror(sink.failed);
    if (sink.file != stdout) {
        // fclose stands first in the condition so that the file is closed after a failed export
        // too; testing `ok` second keeps the earlier error from being overwritten.
        if (std::fclose(sink.file) != 0 && ok) {
            error = std::string("cannot write the export: ") + std::strerror(errno);
            ok = 0;
        }
        // Reached with `ok` still 1 only when writing, flushing and closing all succeeded, so the
        // name asked for never gets a half-written file.
        if (ok && !direct && std::rename(partial.c_str(), output.c_str()) != 0) {
            error = "cannot rename " + partial + " to " + output + ": " + std::strerror(errno);
            ok = 0;
        }
        // Covers a failed rename as well. With `direct` set nothing is removed, because the name
        // belongs to a device or pipe that was there before.
        if (!ok && !direct) std::remove(partial.c_str());
    }
    if (!ok) return Failure(command, error);
    return kExitOk;
}
