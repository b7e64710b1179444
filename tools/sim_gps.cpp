// vestrel_sim_gps: a GPS receiver on a pseudo-terminal, for the demo and
// the tests. Writes one burst of NMEA 0183 sentences a second (GGA, GLL,
// GSA, GSV, RMC, VTG, ZDA from the GP talker) for a track that circles a
// start point, or replays a log. The slave side is what the receiver's
// serial port would be; a symlink to it gives it a stable name.
//
//   vestrel_sim_gps [--link PATH] [--lat DEG] [--lon DEG] [--no-fix-for S]
//                   [--replay FILE] [--once-for S] [--baud RATE] [--byte-pace]
//                   [--hz N]
//
// --byte-pace writes each burst a byte at a time at the pace of a real line
// at --baud (10 bit times a byte: about 2 ms at 4800), as a receiver's UART
// does; without it a burst goes out in one write. --hz sends N bursts a
// second. A burst that takes longer than its share of the second at that
// pace is followed at once by the next, as on a saturated line.
//
// Prints one line at start ("vestrel_sim_gps: LINK -> PTY", or the PTY alone
// without --link) and nothing else on stdout. A replayed log goes round
// again at its end. Ends on SIGTERM, SIGINT or SIGHUP, removing the link.
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "tools/tool_signals.h"

namespace {

const double kPi = 3.14159265358979323846;
const double kEarthRadiusM = 6371000.0;
const double kTrackRadiusM = 150.0;
const double kCruiseKnots = 6.0;
const double kMetresPerSecondPerKnot = 1852.0 / 3600.0;
const int kMaxHz = 20;
// Unread bytes beyond about three bursts: the reader is gone or stalled.
// (The line discipline holds at most 4095 bytes.)
const int kStaleBytes = 2048;

struct Options {
    const char* link = nullptr;
    double latitude = 59.9386;  // Palace Square, Saint Petersburg
    double longitude = 30.3141;
    double noFixForS = 0;
    const char* replay = nullptr;
    double onceForS = -1;  // below 0: run until a signal
    long baud = 4800;
    bool bytePace = false;
    int hz = 1;
};

struct LineSpeed {
    long rate;
    speed_t code;
};

const LineSpeed kLineSpeeds[] = {
    {1200, B1200},   {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

bool LineSpeedCode(long rate, speed_t* code) {
    for (const LineSpeed& speed : kLineSpeeds) {
        if (speed.rate == rate) {
            *code = speed.code;
            return true;
        }
    }
    return false;
}

void Usage() {
    fprintf(stderr,
            "usage: vestrel_sim_gps [--link PATH] [--lat DEG] [--lon DEG] [--no-fix-for SECONDS]\n"
            "                       [--replay FILE] [--once-for SECONDS] [--baud RATE] [--byte-pace]\n"
            "                       [--hz N]\n"
            "  --baud RATE    the line's rate, 1200 to 230400 (default 4800)\n"
            "  --byte-pace    write byte by byte at the line's pace, 10 bit times a byte\n"
            "                 (about 2 ms at 4800), as a real receiver does\n"
            "  --hz N         bursts a second, 1 to 20 (default 1)\n");
}

bool ParseNumber(const char* text, double* value) {
    char* end = nullptr;
    errno = 0;
    double parsed = strtod(text, &end);
    if (end == text || *end != 0 || errno != 0 || !std::isfinite(parsed)) return false;
    *value = parsed;
    return true;
}

bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const char* name = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = value != nullptr;
        if (strcmp(name, "--link") == 0 && ok) {
            options->link = value;
        } else if (strcmp(name, "--lat") == 0 && ok) {
            ok = ParseNumber(value, &options->latitude) && std::fabs(options->latitude) < 89.0;
        } else if (strcmp(name, "--lon") == 0 && ok) {
            ok = ParseNumber(value, &options->longitude) && std::fabs(options->longitude) <= 180.0;
        } else if (strcmp(name, "--no-fix-for") == 0 && ok) {
            ok = ParseNumber(value, &options->noFixForS) && options->noFixForS >= 0;
        } else if (strcmp(name, "--replay") == 0 && ok) {
            options->replay = value;
        } else if (strcmp(name, "--once-for") == 0 && ok) {
            ok = ParseNumber(value, &options->onceForS) && options->onceForS >= 0;
        } else if (strcmp(name, "--baud") == 0 && ok) {
            double rate = 0;
            speed_t code;
            ok = ParseNumber(value, &rate) && rate == std::floor(rate) && LineSpeedCode(static_cast<long>(rate), &code);
            if (ok) options->baud = static_cast<long>(rate);
        } else if (strcmp(name, "--hz") == 0 && ok) {
            double hz = 0;
            ok = ParseNumber(value, &hz) && hz == std::floor(hz) && hz >= 1 && hz <= kMaxHz;
            if (ok) options->hz = static_cast<int>(hz);
        } else if (strcmp(name, "--byte-pace") == 0) {
            options->bytePace = true;
            ok = true;
            --i;  // takes no value
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "vestrel_sim_gps: bad option %s%s%s\n", name, value ? " " : "", value ? value : "");
            return false;
        }
        ++i;
    }
    return true;
}

// ---- Sentences -------------------------------------------------------------

// Appends "$" body "*hh" CR LF; the checksum is the XOR of the body's bytes.
void AddSentence(std::string* burst, const std::string& body) {
    unsigned checksum = 0;
    for (unsigned char c : body) checksum ^= c;
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", checksum);
    *burst += '$';
    *burst += body;
    *burst += tail;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    return text;
}

// ddmm.mmmm (latitude, 2 degree digits) or dddmm.mmmm (longitude, 3).
std::string DegreesMinutes(double degrees, int degreeDigits) {
    long long units = std::llround(std::fabs(degrees) * 60.0 * 10000.0);  // 1/10000 minute
    long long whole = units / 600000;
    long long minutes = (units % 600000) / 10000;
    long long fraction = units % 10000;
    return Format("%0*lld%02lld.%04lld", degreeDigits, whole, minutes, fraction);
}

struct Satellite {
    int prn;
    int elevation;
    int azimuth;
    int snr;
};

const Satellite kSky[] = {
    {2, 62, 48, 44},  {5, 41, 112, 41},  {6, 18, 297, 33}, {12, 55, 204, 45}, {14, 27, 156, 38},
    {19, 9, 341, 27}, {24, 73, 263, 47}, {25, 33, 78, 40}, {29, 12, 18, 0},   {31, 5, 226, 0},
};
const int kSkyCount = sizeof kSky / sizeof kSky[0];
const int kUsedCount = 8;  // the first eight take part in the fix

struct Fix {
    double latitude;
    double longitude;
    double knots;
    double course;
    double altitude;
};

Fix TrackAt(const Options& options, double seconds) {
    // Once round the circle at cruising speed, counter-clockwise from east.
    double period = 2 * kPi * kTrackRadiusM / (kCruiseKnots * kMetresPerSecondPerKnot);
    double angle = 2 * kPi * seconds / period;
    double north = kTrackRadiusM * std::sin(angle);
    double east = kTrackRadiusM * std::cos(angle);
    Fix fix;
    fix.latitude = options.latitude + north / kEarthRadiusM * 180.0 / kPi;
    fix.longitude = options.longitude +
                    east / (kEarthRadiusM * std::cos(options.latitude * kPi / 180.0)) * 180.0 / kPi;
    if (fix.longitude > 180.0) fix.longitude -= 360.0;
    if (fix.longitude < -180.0) fix.longitude += 360.0;
    fix.knots = kCruiseKnots + 0.4 * std::sin(3 * angle);
    double course = std::fmod(360.0 - angle * 180.0 / kPi, 360.0);
    fix.course = course < 0 ? course + 360.0 : course;
    fix.altitude = 12.3 + 1.5 * std::sin(angle / 2);
    return fix;
}

std::string Burst(const Options& options, double seconds, bool hasFix) {
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    tm utc;
    gmtime_r(&wall.tv_sec, &utc);
    std::string time = Format("%02d%02d%02d.%02ld", utc.tm_hour, utc.tm_min, utc.tm_sec, wall.tv_nsec / 10000000);
    std::string date = Format("%02d%02d%02d", utc.tm_mday, utc.tm_mon + 1, utc.tm_year % 100);

    std::string burst;
    // Satellites drift slowly across the sky.
    int drift = static_cast<int>(seconds / 240.0);
    if (hasFix) {
        Fix fix = TrackAt(options, seconds - options.noFixForS);
        std::string lat = DegreesMinutes(fix.latitude, 2);
        std::string lon = DegreesMinutes(fix.longitude, 3);
        char ns = fix.latitude < 0 ? 'S' : 'N';
        char ew = fix.longitude < 0 ? 'W' : 'E';
        AddSentence(&burst, Format("GPGGA,%s,%s,%c,%s,%c,1,%02d,0.9,%.1f,M,15.1,M,,", time.c_str(), lat.c_str(), ns,
                                   lon.c_str(), ew, kUsedCount, fix.altitude));
        AddSentence(&burst,
                    Format("GPGLL,%s,%c,%s,%c,%s,A,A", lat.c_str(), ns, lon.c_str(), ew, time.c_str()));
        std::string used;
        for (int i = 0; i < 12; ++i) used += i < kUsedCount ? Format("%02d,", kSky[i].prn) : ",";
        AddSentence(&burst, "GPGSA,A,3," + used + "1.8,0.9,1.5");
        std::string lastBody;
        int messages = (kSkyCount + 3) / 4;
        for (int m = 0; m < messages; ++m) {
            std::string body = Format("GPGSV,%d,%d,%02d", messages, m + 1, kSkyCount);
            for (int i = m * 4; i < kSkyCount && i < m * 4 + 4; ++i) {
                const Satellite& s = kSky[i];
                body += Format(",%02d,%02d,%03d,", s.prn, s.elevation, (s.azimuth + drift) % 360);
                if (s.snr > 0) body += Format("%02d", s.snr);
            }
            AddSentence(&burst, body);
        }
        AddSentence(&burst, Format("GPRMC,%s,A,%s,%c,%s,%c,%.1f,%.1f,%s,,,A", time.c_str(), lat.c_str(), ns,
                                   lon.c_str(), ew, fix.knots, fix.course, date.c_str()));
        AddSentence(&burst, Format("GPVTG,%.1f,T,,M,%.1f,N,%.1f,K,A", fix.course, fix.knots, fix.knots * 1.852));
    } else {
        AddSentence(&burst, Format("GPGGA,%s,,,,,0,00,99.99,,,,,,", time.c_str()));
        AddSentence(&burst, Format("GPGLL,,,,,%s,V,N", time.c_str()));
        AddSentence(&burst, "GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99");
        // Searching: a few satellites seen, none yet strong enough.
        AddSentence(&burst, Format("GPGSV,1,1,03,%02d,%02d,%03d,,%02d,%02d,%03d,,%02d,%02d,%03d,", kSky[0].prn,
                                   kSky[0].elevation, kSky[0].azimuth, kSky[1].prn, kSky[1].elevation,
                                   kSky[1].azimuth, kSky[3].prn, kSky[3].elevation, kSky[3].azimuth));
        AddSentence(&burst, Format("GPRMC,%s,V,,,,,,,%s,,,N", time.c_str(), date.c_str()));
        AddSentence(&burst, "GPVTG,,T,,M,,N,,K,N");
    }
    AddSentence(&burst, Format("GPZDA,%s,%02d,%02d,%04d,00,00", time.c_str(), utc.tm_mday, utc.tm_mon + 1,
                               utc.tm_year + 1900));
    return burst;
}

// ---- Replay ------------------------------------------------------------------

bool IsRmc(const std::string& line) {
    size_t dollar = line.find('$');
    return dollar != std::string::npos && line.compare(dollar + 3, 4, "RMC,") == 0;
}

// One burst per fix: every line up to and including an RMC sentence. A log
// without RMC is sent a line a second.
bool LoadReplay(const char* path, std::vector<std::string>* bursts) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    std::vector<std::string> lines;
    std::string line;
    bool anyRmc = false;
    int c;
    while ((c = fgetc(file)) != EOF) {
        if (c == '\n' || c == '\r') {
            if (!line.empty()) {
                anyRmc = anyRmc || IsRmc(line);
                lines.push_back(line);
            }
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) {
        anyRmc = anyRmc || IsRmc(line);
        lines.push_back(line);
    }
    fclose(file);
    std::string burst;
    for (const std::string& l : lines) {
        burst += l + "\r\n";
        if (!anyRmc || IsRmc(l)) {
            bursts->push_back(burst);
            burst.clear();
        }
    }
    if (!burst.empty()) bursts->push_back(burst);
    return !bursts->empty();
}

// ---- The pseudo-terminal -------------------------------------------------------

struct Line {
    int master = -1;
    int slave = -1;      // kept open so writes never meet a closed line
    int watch = -1;      // inotify: opens and closes of the slave by others
    int othersOpen = 0;  // descriptors other processes hold on the slave
    char slaveName[128] = {0};
};

bool OpenLine(Line* line, speed_t speed) {
    line->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->master < 0 || grantpt(line->master) != 0 || unlockpt(line->master) != 0) return false;
    if (ptsname_r(line->master, line->slaveName, sizeof line->slaveName) != 0) return false;
    line->slave = open(line->slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (line->slave < 0) return false;
    // A receiver's line is raw: no echo, no line editing, no CR LF changes.
    termios raw;
    if (tcgetattr(line->slave, &raw) == 0) {
        cfmakeraw(&raw);
        cfsetispeed(&raw, speed);
        cfsetospeed(&raw, speed);
        tcsetattr(line->slave, TCSANOW, &raw);
    }
    fcntl(line->master, F_SETFL, fcntl(line->master, F_GETFL) | O_NONBLOCK);
    // Our own descriptor is open already, so every event is another's.
    line->watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (line->watch >= 0 && inotify_add_watch(line->watch, line->slaveName, IN_OPEN | IN_CLOSE) < 0) {
        close(line->watch);
        line->watch = -1;
    }
    return true;
}

// When the last other opener is gone, the line is free again: a reader that
// opened it for itself alone (and so marked it exclusive) may have ended
// without closing, and the mark outlives it while our side stays open.
void Unclaim(Line* line) {
    ioctl(line->slave, TIOCNXCL);
    tcflush(line->slave, TCIFLUSH);
}

void FollowOpeners(Line* line) {
    if (line->watch < 0) return;
    alignas(inotify_event) char events[4096];
    for (;;) {
        ssize_t n = read(line->watch, events, sizeof events);
        if (n <= 0) return;
        for (char* p = events; p < events + n;) {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(p);
            if (event->mask & IN_Q_OVERFLOW) {
                line->othersOpen = 0;
                Unclaim(line);
            } else if (event->mask & IN_OPEN) {
                ++line->othersOpen;
            } else if (event->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                if (line->othersOpen > 0 && --line->othersOpen == 0) Unclaim(line);
            }
            p += sizeof(inotify_event) + event->len;
        }
    }
}

// Writes what the line takes within a short wait; the rest is lost, as on
// a serial line whose reader does not keep up.
void Send(Line* line, const std::string& data) {
    size_t done = 0;
    uint64_t deadline = NowMs() + 500;
    while (done < data.size() && !stopRequested) {
        ssize_t n = write(line->master, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        uint64_t now = NowMs();
        if (now >= deadline) return;
        pollfd entry = {line->master, POLLOUT, 0};
        ToolWait(&entry, 1, deadline - now);
    }
}

// Whatever the reader writes towards the receiver is read and dropped.
void Drain(Line* line) {
    char discard[512];
    while (read(line->master, discard, sizeof discard) > 0) {
    }
}

uint64_t NowNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Waits until `due`, still following who opens the line.
void WaitUntilNs(Line* line, uint64_t due) {
    for (;;) {
        uint64_t now = NowNs();
        if (stopRequested || now >= due) return;
        uint64_t left = due - now;
        timespec timeout;
        timeout.tv_sec = static_cast<time_t>(left / 1000000000u);
        timeout.tv_nsec = static_cast<long>(left % 1000000000u);
        pollfd entries[2] = {{line->watch, POLLIN, 0}, {line->master, POLLIN, 0}};
        if (ppoll(entries, 2, &timeout, &waitMask) > 0) {
            FollowOpeners(line);
            Drain(line);
        }
    }
}

// Writes a byte at a time, each when the line would have sent it: a start
// bit, eight data bits and a stop bit at the line's rate. A byte the line
// does not take at once is lost, as on a serial line whose reader does not
// keep up. Falling behind (a busy machine) is made good by sending the late
// bytes without a wait.
void SendPaced(Line* line, const std::string& data, long baud) {
    const uint64_t byteNs = UINT64_C(10000000000) / static_cast<uint64_t>(baud);
    uint64_t start = NowNs();
    for (size_t i = 0; i < data.size() && !stopRequested; ++i) {
        WaitUntilNs(line, start + i * byteNs);
        ssize_t n;
        do {
            n = write(line->master, &data[i], 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN) return;
    }
    // The last byte takes its own line time too.
    WaitUntilNs(line, start + data.size() * byteNs);
}

bool MakeLink(const char* link, const char* target) {
    struct stat existing;
    if (lstat(link, &existing) == 0 && !S_ISLNK(existing.st_mode)) {
        fprintf(stderr, "vestrel_sim_gps: %s exists and is not a symlink\n", link);
        return false;
    }
    // Made beside the link and renamed over it, so a stale link from an
    // earlier run is replaced in one step.
    std::string temporary = std::string(link) + ".tmp" + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(target, temporary.c_str()) != 0 || rename(temporary.c_str(), link) != 0) {
        fprintf(stderr, "vestrel_sim_gps: cannot make the link %s: %s\n", link, strerror(errno));
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void RemoveLink(const char* link, const char* target) {
    char points[256];
    ssize_t n = readlink(link, points, sizeof points - 1);
    if (n < 0) return;
    points[n] = 0;
    // Only our own: another run may have taken the name over since.
    if (strcmp(points, target) == 0) unlink(link);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        Usage();
        return 2;
    }
    std::vector<std::string> replay;
    if (options.replay != nullptr && !LoadReplay(options.replay, &replay)) {
        fprintf(stderr, "vestrel_sim_gps: cannot read NMEA sentences from %s\n", options.replay);
        return 2;
    }

    const int stops[] = {SIGTERM, SIGINT, SIGHUP, 0};
    InstallStopSignals(stops);

    speed_t speed = B4800;
    LineSpeedCode(options.baud, &speed);
    Line line;
    if (!OpenLine(&line, speed)) {
        fprintf(stderr, "vestrel_sim_gps: cannot open a pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    if (options.link != nullptr && !MakeLink(options.link, line.slaveName)) return 1;
    if (options.link != nullptr) {
        printf("vestrel_sim_gps: %s -> %s\n", options.link, line.slaveName);
    } else {
        printf("vestrel_sim_gps: %s\n", line.slaveName);
    }
    fflush(stdout);

    const uint64_t burstEveryMs = static_cast<uint64_t>(1000 / options.hz);
    uint64_t start = NowMs();
    uint64_t endAt = options.onceForS >= 0 ? start + static_cast<uint64_t>(options.onceForS * 1000.0) : UINT64_MAX;
    size_t nextReplay = 0;
    for (uint64_t tick = start; !stopRequested && tick < endAt && NowMs() < endAt; tick += burstEveryMs) {
        // After a long stall (a suspended machine), go on from now rather
        // than sending the missed seconds back to back.
        uint64_t now = NowMs();
        if (now > tick + 5 * burstEveryMs) tick = now;
        FollowOpeners(&line);
        Drain(&line);
        int queued = 0;
        // Nobody listening, or bytes piling up unread: the old data is lost,
        // so a reader that comes later starts with fresh sentences.
        if (line.othersOpen == 0 || (ioctl(line.slave, TIOCINQ, &queued) == 0 && queued > kStaleBytes)) {
            tcflush(line.slave, TCIFLUSH);
        }
        double seconds = static_cast<double>(tick - start) / 1000.0;
        const std::string& burst = !replay.empty() ? replay[nextReplay] : Burst(options, seconds, seconds >= options.noFixForS);
        if (!replay.empty()) nextReplay = (nextReplay + 1) % replay.size();
        if (options.bytePace) {
            SendPaced(&line, burst, options.baud);
        } else {
            Send(&line, burst);
        }
        // Sleep to the next tick, still following who opens the line.
        for (;;) {
            uint64_t now = NowMs();
            uint64_t next = tick + burstEveryMs;
            if (stopRequested || now >= next) break;
            pollfd entries[2] = {{line.watch, POLLIN, 0}, {line.master, POLLIN, 0}};
            // Our own slave descriptor keeps the master from hanging up, so
            // this wait never returns at once over and over.
            if (ToolWait(entries, 2, next - now) > 0) {
                FollowOpeners(&line);
                Drain(&line);
            }
        }
    }

    // Closing our side hangs the line up, which throws away what the reader
    // has not taken yet: at the end of a timed run it gets a moment for that.
    for (uint64_t until = NowMs() + 3000; !stopRequested && line.othersOpen > 0 && NowMs() < until;) {
        int queued = 0;
        if (ioctl(line.slave, TIOCINQ, &queued) != 0 || queued == 0) break;
        pollfd entry = {line.watch, POLLIN, 0};
        if (ToolWait(&entry, 1, 10) > 0) FollowOpeners(&line);
    }
    if (options.link != nullptr) RemoveLink(options.link, line.slaveName);
    close(line.watch);
    close(line.slave);
    close(line.master);
    return 0;
}
